// base64.h: Base64 decoding (RFC 4648 standard alphabet, '=' as the pad), as
// the HTTP server's Basic authentication reads user name and password.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cl {

// Every character takes the next place of a four-character group; one outside
// the alphabet counts as 0. The first '=' ends decoding with the bytes its
// place completes; a last group cut short without '=' is dropped.
std::string base64_decode(const char* text, std::size_t length);
std::string base64_decode(std::string_view text);

}  // namespace cl
