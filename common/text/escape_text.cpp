// escape_text.cpp: the '\' and three decimal digits escape of names from
// outside, byte-wise and for program names.
#include "common/text/escape_text.h"

namespace cl {

namespace {

// Appends '\' and the three decimal digits of a code below 1000.
template <typename S>
void append_escape(S& out, uint32_t code)
{
    out += '\\';
    out += typename S::value_type('0' + code / 100);
    out += typename S::value_type('0' + code / 10 % 10);
    out += typename S::value_type('0' + code % 10);
}

}  // namespace

std::string escape_bytes(std::string_view text, bool (*keep)(uint8_t))
{
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        if (keep(uint8_t(ch)))
            out += ch;
        else
            append_escape(out, uint8_t(ch));
    }
    return out;
}

std::u16string program_name_text(std::u16string_view name)
{
    std::u16string out;
    out.reserve(name.size());
    for (const char16_t ch : name) {
        if (ch < 0x20 || (ch >= 0x7F && ch <= 0x9F))
            append_escape(out, ch);
        else
            out += ch;
    }
    return out;
}

}  // namespace cl
