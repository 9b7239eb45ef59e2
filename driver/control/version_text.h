// version_text.h: the product version (a build-time constant in number and
// text form), the text of a driver version number, and the text of a
// connection's two endpoints.
#pragma once

#include <cstdint>
#include <string>

#include "common/address/address.h"

// The product version of this build.
inline constexpr uint32_t product_version_major = 13;
inline constexpr uint32_t product_version_minor = 10;
inline constexpr uint32_t product_version_build = 3004;
// A version number is major * 10,000,000 + minor * 100,000 + build (minor
// below 100, build below 100,000).
inline constexpr uint32_t version_number(uint32_t major, uint32_t minor, uint32_t build)
{
    return major * 10'000'000u + minor * 100'000u + build;
}
inline constexpr uint32_t product_version =
    version_number(product_version_major, product_version_minor, product_version_build);

// "major.minor.build" with the minor number in two digits: 131003004 gives
// "13.10.3004", 0 gives "0.00.0".
std::string version_to_string(uint32_t version);
// The text form of the product version.
inline std::string product_version_text() { return version_to_string(product_version); }

// The key of a connection: two addresses (IPv4 ones IPv4-mapped), then two
// ports, as the connection tables hold it.
struct connection_endpoint_pair {
    cl::dual_ip_adr first_address;
    cl::dual_ip_adr second_address;
    uint16_t first_port = 0;
    uint16_t second_port = 0;
};
static_assert(sizeof(connection_endpoint_pair) == 36);

// "first address:first port to second address:second port": IPv4-mapped
// addresses as dotted IPv4, others as IPv6 text with zero-run compression,
// ports in decimal as stored.
std::string connection_to_string(const connection_endpoint_pair& key);
