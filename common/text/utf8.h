// utf8.h: the library's own UTF-8 codec between UTF-8 narrow text and UTF-16,
// the same in both builds and independent of the system's code pages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cl {

// UTF-16 to UTF-8. A high surrogate is held until a low one follows (across
// other units); a lone low surrogate is written in its 3-byte form; a high
// surrogate that no low one follows writes nothing.
std::string to_utf8(std::u16string_view text);
void append_utf8(std::string& out, std::u16string_view text);

// UTF-8 to UTF-16, appending to out and consuming in. Invalid bytes are taken
// as Latin-1 and make the result false. A sequence cut off by the end of in
// stays in it for a later call to complete.
bool utf8_decode(std::u16string& out, std::string& in);

// A whole UTF-8 text; an incomplete sequence at its very end is dropped.
std::u16string from_utf8(std::string_view text);

// One code point as one or two units; above 0x10FFFF it is '?'.
std::u16string utf16_from_code_point(uint32_t code_point);
std::u16string code_point_to_utf16(uint32_t code_point);

// Appends the UTF-8 form of one code point (1 to 6 bytes).
void append_code_point_utf8(std::string& out, uint32_t code_point);

}  // namespace cl
