// base64.cpp: the Base64 decoder.
#include "common/text/base64.h"

#include <cstdint>

namespace cl {

namespace {

uint32_t sextet(char c)
{
    if (c >= 'A' && c <= 'Z') return uint32_t(c - 'A');
    if (c >= 'a' && c <= 'z') return uint32_t(c - 'a' + 26);
    if (c >= '0' && c <= '9') return uint32_t(c - '0' + 52);
    if (c == '+') return 62;
    if (c == '/') return 63;
    return 0;
}

}  // namespace

std::string base64_decode(const char* text, std::size_t length)
{
    std::string out;
    if (!text) return out;
    // Each full group of four characters gives three bytes and a group ended by '=' at most two
    // more, so the string never has to grow. For 7 characters that is 1 * 3 + 2 = 5.
    out.reserve(length / 4 * 3 + 2);
    uint32_t group = 0;
    unsigned place = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (c == '=') {
            // The '=' keeps as many bytes as its place completes; one byte at
            // place 0 or 1 (0 at place 0).
            out.push_back(char(group >> 16));
            if (place == 3) out.push_back(char(group >> 8));
            return out;
        }
        // The first character lands in bits 18 to 23 and the fourth in bits 0 to 5. "TWE=" gives
        // 19, 22 and 4, so group is 0x4D6100; the '=' at place 3 then yields the bytes 0x4D and
        // 0x61, "Ma".
        group |= sextet(c) << (18 - 6 * place);
        if (++place == 4) {
            out.push_back(char(group >> 16));
            out.push_back(char(group >> 8));
            out.push_back(char(group));
            group = 0;
            place = 0;
        }
    }
    return out;
}

std::string base64_decode(std::string_view text)
{
    return base64_decode(text.data(), text.size());
}

}  // namespace cl
