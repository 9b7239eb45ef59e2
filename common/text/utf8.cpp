// utf8.cpp: UTF-8 encoding and decoding. The decoder keeps going over bad
// bytes (each one read as Latin-1) so that no input is lost or crashes it.
#include "common/text/utf8.h"

#include <cstddef>
#include <cstring>

namespace cl {

namespace {

bool is_continuation(unsigned char b)
{
    return (b & 0xC0) == 0x80;
}

// Bytes that follow a lead byte, or 0 for a byte that leads nothing.
unsigned trail_count(unsigned char b)
{
    if (b >= 0xC0 && b <= 0xDF) return 1;
    if (b >= 0xE0 && b <= 0xEF) return 2;
    if (b >= 0xF0 && b <= 0xF7) return 3;
    if (b >= 0xF8 && b <= 0xFB) return 4;
    if (b >= 0xFC && b <= 0xFD) return 5;
    return 0;
}

void append_unit_of_code_point(std::u16string& out, uint32_t cp)
{
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
        out.push_back(char16_t(0xD800 + ((cp - 0x10000) >> 10)));
        out.push_back(char16_t(0xDC00 | (cp & 0x3FF)));
    } else if (cp > 0x10FFFF) {
        out.push_back(u'?');
    } else {
        out.push_back(char16_t(cp));
    }
}

// Decodes from p[0..n) and appends to out; returns how many bytes were
// consumed (less than n only when a sequence is cut off by the end). ok turns
// false on a bad byte. No byte yields more than one unit (a 4-byte sequence
// yields two), so out grows by at most n and is written in place.
std::size_t decode(std::u16string& out, const unsigned char* p, std::size_t n, bool& ok)
{
    const std::size_t base = out.size();
    out.resize(base + n);
    char16_t* const first = out.data() + base;
    char16_t* w = first;
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b = p[i];
        if (b < 0x80) {
            *w++ = char16_t(b);
            ++i;
            // Runs of ASCII, the common case, eight bytes at a time.
            while (i + 8 <= n) {
                uint64_t eight;
                std::memcpy(&eight, p + i, 8);
                if (eight & 0x8080808080808080ull) break;
                for (int k = 0; k < 8; ++k) w[k] = char16_t(p[i + k]);
                w += 8;
                i += 8;
            }
            continue;
        }
        const unsigned need = trail_count(b);
        if (need == 0) {                                  // stray continuation, 0xFE, 0xFF
            *w++ = char16_t(b);
            ok = false;
            ++i;
            continue;
        }
        unsigned have = 0;                                // continuation bytes that follow
        while (have < need && i + 1 + have < n && is_continuation(p[i + 1 + have])) ++have;
        if (have < need && i + 1 + have == n) break;      // cut off by the end: wait for more
        if (have < need) {                                // a byte that is no continuation
            *w++ = char16_t(b);
            ok = false;
            ++i;
            continue;
        }
        uint32_t cp = b & (0x3F >> need);
        for (unsigned k = 1; k <= need; ++k) cp = (cp << 6) | (p[i + k] & 0x3F);
        if (need >= 4 || cp > 0x10FFFF) {
            *w++ = u'?';                                  // 5 and 6 bytes: always above 0x10FFFF
        } else if (cp >= 0x10000) {
            *w++ = char16_t(0xD800 + ((cp - 0x10000) >> 10));
            *w++ = char16_t(0xDC00 | (cp & 0x3FF));
        } else {
            *w++ = char16_t(cp);
        }
        i += 1 + need;
    }
    out.resize(base + std::size_t(w - first));
    return i;
}

}  // namespace

void append_code_point_utf8(std::string& out, uint32_t cp)
{
    if (cp < 0x80) {
        out.push_back(char(cp));
    } else if (cp < 0x800) {
        out.push_back(char(0xC0 | (cp >> 6)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(char(0xE0 | (cp >> 12)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x200000) {
        out.push_back(char(0xF0 | (cp >> 18)));
        out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x4000000) {
        out.push_back(char(0xF8 | (cp >> 24)));
        for (int s = 18; s >= 0; s -= 6) out.push_back(char(0x80 | ((cp >> s) & 0x3F)));
    } else {
        out.push_back(char(0xFC | ((cp >> 30) & 0x01)));
        for (int s = 24; s >= 0; s -= 6) out.push_back(char(0x80 | ((cp >> s) & 0x3F)));
    }
}

void append_utf8(std::string& out, std::u16string_view text)
{
    out.reserve(out.size() + text.size());
    char16_t held = 0;                                    // a high surrogate waiting for its low one
    for (char16_t u : text) {
        if (u < 0x80) {
            out.push_back(char(u));
        } else if (u >= 0xD800 && u <= 0xDBFF) {
            held = u;
        } else if (u >= 0xDC00 && u <= 0xDFFF && held) {
            append_code_point_utf8(out, 0x10000 + ((uint32_t(held) - 0xD800) << 10) + (u - 0xDC00));
            held = 0;
        } else {
            append_code_point_utf8(out, u);
        }
    }
}

std::string to_utf8(std::u16string_view text)
{
    std::string out;
    append_utf8(out, text);
    return out;
}

bool utf8_decode(std::u16string& out, std::string& in)
{
    bool ok = true;
    const std::size_t used =
        decode(out, reinterpret_cast<const unsigned char*>(in.data()), in.size(), ok);
    if (used == in.size())
        in.clear();
    else
        in.erase(0, used);
    return ok;
}

std::u16string from_utf8(std::string_view text)
{
    std::u16string out;
    out.reserve(text.size());
    bool ok = true;
    decode(out, reinterpret_cast<const unsigned char*>(text.data()), text.size(), ok);
    return out;
}

std::u16string utf16_from_code_point(uint32_t code_point)
{
    std::u16string out;
    append_unit_of_code_point(out, code_point);
    return out;
}

std::u16string code_point_to_utf16(uint32_t code_point)
{
    return utf16_from_code_point(code_point);
}

}  // namespace cl
