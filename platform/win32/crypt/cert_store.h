// cert_store.h: CRYPT32's system certificate stores of the local machine,
// kept where the platform keeps them: one registry key per certificate
// below HKLM\Software\Microsoft\SystemCertificates\<store>\Certificates,
// named by its SHA-1 thumbprint, whose value "Blob" holds the certificate's
// serialized properties. Certificates are DER-encoded X.509, read with
// OpenSSL's libcrypto.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace win {

using hcertstore = void*;

inline constexpr uintptr_t cert_store_prov_system_a = 9;
inline constexpr uint32_t cert_system_store_local_machine = 0x00020000;
inline constexpr uint32_t x509_asn_encoding = 0x1;
inline constexpr uint32_t cert_store_add_new = 1;
// HRESULTs the calls leave as the last error.
inline constexpr uint32_t crypt_e_exists = 0x80092005;
inline constexpr uint32_t crypt_e_asn1_badtag = 0x8009310B;
inline constexpr uint32_t crypt_e_not_found = 0x80092004;
inline constexpr uint32_t e_accessdenied = 0x80070005;

// CERT_CONTEXT: the encoded certificate and the store it came from.
struct cert_context {
    uint32_t encoding_type = x509_asn_encoding;
    const uint8_t* encoded = nullptr;
    uint32_t encoded_size = 0;
    void* info = nullptr;   // not decoded here
    hcertstore store = nullptr;
};

// CertOpenStore of a system store (provider cert_store_prov_system_a, the
// store's name as narrow text) of the local machine; null with
// error_invalid_parameter for any other provider or location.
hcertstore cert_open_store(uintptr_t provider, uint32_t encoding, uintptr_t crypt_prov, uint32_t flags,
                           const void* para);
// CertAddEncodedCertificateToStore with cert_store_add_new: crypt_e_exists
// when the store holds it, crypt_e_asn1_badtag for bytes that are no
// certificate, e_accessdenied when the store may not be written. The new
// context goes to *context when asked for (freed by the caller).
bool cert_add_encoded_certificate_to_store(hcertstore store, uint32_t encoding, const uint8_t* encoded, uint32_t size,
                                           uint32_t disposition, const cert_context** context);
// Removes the certificate from its store and frees the context, also when
// the removal fails (crypt_e_not_found when it was no longer there).
bool cert_delete_certificate_from_store(const cert_context* context);
bool cert_free_certificate_context(const cert_context* context);
bool cert_close_store(hcertstore store, uint32_t flags);

// The serialized properties that the store keeps for a certificate: records
// of property id, 1 and the length (each 32-bit little-endian) followed by
// the data: 3 the SHA-1 of the certificate, 25 the MD5 of its public key,
// 4 its MD5, 20 its key identifier (the subject key identifier, else the
// SHA-1 of the public key), 15 the SHA-256 of its signature, 32 the
// certificate itself. Empty for bytes that are no certificate.
std::vector<uint8_t> cert_serialized_properties(const uint8_t* der, size_t size);
// The SHA-1 thumbprint in 40 upper-case hexadecimal digits; empty for bytes
// that are no certificate.
std::u16string cert_thumbprint(const uint8_t* der, size_t size);

// Tests: the next count adds are refused with e_accessdenied.
void cert_store_refuse_adds(uint32_t count);

}  // namespace win
