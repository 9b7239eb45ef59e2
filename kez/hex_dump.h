// hex_dump.h: bytes as hex rows of sixteen with their characters beside
// them, the form the console tool prints raw replies in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kez {

// Rows of 16 bytes, each led by first_prefix (the first row) or prefix (the
// others): two lower-case hex digits per byte, separated by a blank and by
// "-" between the eighth and ninth; then blanks up to column 49 after the
// prefix and the bytes as characters (0x20 to 0x7F as they are, others as
// "."), left out for data of a single byte. Rows end with LF; no data, no text.
std::string hex_dump_lines(const uint8_t* data, size_t size, std::string_view first_prefix,
                           std::string_view prefix);
inline std::string hex_dump(const uint8_t* data, size_t size) { return hex_dump_lines(data, size, {}, {}); }

}  // namespace kez
