// publisher_certificate.h: the publisher's code-signing certificate that
// setup trusts while the driver installs (publisher_certificate.der of this
// folder), with the properties the certificate store keeps for it and its
// SHA-1 thumbprint, both derived from it at build time.
#pragma once

#include <cstdint>

namespace setup {

extern const uint8_t publisher_certificate[];
extern const uint32_t publisher_certificate_size;
extern const uint8_t publisher_certificate_properties[];
extern const uint32_t publisher_certificate_properties_size;
// 40 upper-case hexadecimal digits.
extern const char16_t publisher_thumbprint[];

}  // namespace setup
