// hex_dump.cpp: the hex rows of the console tool.
#include "kez/hex_dump.h"

#include <algorithm>

namespace kez {

// Builds the dump row by row in one string, each row from a slice of at most 16 bytes, so a size
// of 0 skips the loop and gives an empty text.
std::string hex_dump_lines(const uint8_t* data, size_t size, std::string_view first_prefix,
                           std::string_view prefix)
{
    static constexpr char digits[] = "0123456789abcdef";
    constexpr size_t row_bytes = 16;
    std::string out;
    for (size_t row = 0; row < size; row += row_bytes) {
        out += row == 0 ? first_prefix : prefix;
        const size_t n = std::min(row_bytes, size - row);
        for (size_t i = 0; i < n; ++i) {
            if (i)
                out += i == 8 ? '-' : ' ';
            out += digits[data[row + i] >> 4];
            out += digits[data[row + i] & 15];
        }
        if (size > 1) {
            // The digits of n bytes take 3n - 1 columns, so the fill brings each row to 49: 16
            // bytes leave 2 blanks, 4 bytes leave 38.
            out.append(47 - 3 * (n - 1), ' ');
            for (size_t i = 0; i < n; ++i) {
                const uint8_t c = data[row + i];
                out += c >= 0x20 && c <= 0x7F ? char(c) : '.';
            }
        }
        out += '\n';
    }
    return out;
}

}  // namespace kez
