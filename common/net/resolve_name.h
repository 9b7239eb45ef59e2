// resolve_name.h: host-name lookup into the library's dual address, with the
// family choice of its callers.
#pragma once

#include <cstdint>
#include <string>

#include "common/address/address.h"

namespace cl {

enum class resolve_type : uint32_t {
    any = 0,           // the first result of either family
    ipv4_only = 1,
    ipv6_only = 2,
    prefer_ipv4 = 3,   // the first IPv4 result, else the first of either family
    prefer_ipv6 = 4,
};

// True with the address (IPv4 held mapped); false leaves it unchanged.
bool resolve_name(const std::string& host, dual_ip_adr& out, resolve_type type);

}  // namespace cl
