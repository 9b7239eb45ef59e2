// le_bytes.h: little-endian words appended to a byte string, for the tests
// that build picture files.
#pragma once

#include <cstdint>
#include <string>

namespace gui_test {

inline void put16(std::string& s, uint32_t v)
{
    s += char(v & 0xFF);
    s += char(v >> 8 & 0xFF);
}

inline void put32(std::string& s, uint32_t v)
{
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

}  // namespace gui_test
