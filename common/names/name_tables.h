// name_tables.h: the rows behind the name lookups, searched from the first.
#pragma once

#include <cstdint>

namespace cl {

struct number_name {
    uint32_t number;
    const char* name;
};

extern const number_name ip_protocol_names[16];
extern const number_name ndis_status_names[189];
// Vendor prefixes: the first three bytes of a hardware address, the first
// byte highest.
extern const number_name mac_vendor_names[121];

}  // namespace cl
