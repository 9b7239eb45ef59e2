// trusted_publisher.h: the publisher's certificate in the local machine's
// "TrustedPublisher" store for the duration of the driver installation,
// through the certificate store or, where that refuses for lack of access,
// straight into the registry keys behind it. Every step writes a status
// line beginning "TP Status" to the trace; no failure stops the caller.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win32/crypt/cert_store.h"

namespace setup {

struct tp_store {
    win::hcertstore store = nullptr;
    const win::cert_context* certificate = nullptr;   // of the last successful add
};

// The registry key that holds the certificate of that thumbprint in the store.
std::u16string tp_certificate_key(std::u16string_view thumbprint);

tp_store tp_open_store();
// True when the certificate is in the store now (also when it was there
// before: the record then holds no context, so the removal leaves it).
bool tp_add_certificate(tp_store& record, const uint8_t* certificate, uint32_t size);
// Writes the certificate's key and its "Blob"; never over an existing key.
bool tp_add_certificate_reg(std::u16string_view thumbprint, const uint8_t* properties, uint32_t size);
// Creates the store's keys that are missing; true when one was missing and
// every missing one was created.
bool tp_check_registry_keys();
void tp_remove_certificate(tp_store& record);
bool tp_remove_certificate_reg(std::u16string_view thumbprint);
void tp_close(tp_store& record);

}  // namespace setup
