// text.cpp: UTF-8/UTF-16 conversion and case folding of names.
#include "platform/machine/text.h"

#include <cstdint>

namespace machine {

bool to_utf8(std::u16string_view text, std::string& out)
{
    out.clear();
    // A lower bound that suits ASCII: each unit gives at least one byte, and other text makes the
    // string grow.
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF)
                return false;
            // Joins the pair and steps over its second half: D83D DE00 gives 0x10000 + 0xF400 +
            // 0x200 = U+1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            // For example U+20AC becomes E2 82 AC.
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return true;
}

bool to_utf16(std::string_view text, std::u16string& out)
{
    out.clear();
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        uint8_t b = uint8_t(text[i]);
        uint32_t c;
        size_t len;
        // The lead byte's high bits give the length; a continuation byte in this place, or one
        // from F8 up, is refused.
        if (b < 0x80) { c = b; len = 1; }
        else if ((b & 0xE0) == 0xC0) { c = b & 0x1F; len = 2; }
        else if ((b & 0xF0) == 0xE0) { c = b & 0x0F; len = 3; }
        else if ((b & 0xF8) == 0xF0) { c = b & 0x07; len = 4; }
        else return false;
        // Checked before the loop below reads the continuation bytes.
        if (i + len > text.size())
            return false;
        for (size_t k = 1; k < len; ++k) {
            uint8_t t = uint8_t(text[i + k]);
            if ((t & 0xC0) != 0x80)
                return false;
            c = (c << 6) | (t & 0x3F);
        }
        // The least code point each length may carry, indexed by length: C0 80 decodes to 0 in two
        // bytes, below 0x80, and is refused as overlong.
        static constexpr uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < least[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            return false;
        // U+1F600 less 0x10000 is 0xF600, which splits into D83D and DE00.
        if (c >= 0x10000) {
            out += char16_t(0xD800 + ((c - 0x10000) >> 10));
            out += char16_t(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += char16_t(c);
        }
        i += len;
    }
    return true;
}

// One unit always folds to one unit, so folding keeps a name's length; names_equal relies on this
// when it compares sizes first.
char16_t fold_char(char16_t c) noexcept
{
    if (c < 0x80)
        return c >= u'a' && c <= u'z' ? char16_t(c - 0x20) : c;
    if (c < 0x100) {
        // U+00F7 is the division sign, not a letter, and stays as it is.
        if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return char16_t(c - 0x20);
        // The upper case of this letter lies outside Latin-1.
        if (c == 0xFF) return 0x178;
        return c;
    }
    if (c < 0x180) {
        // Latin Extended-A pairs its cases: upper on even code points up to
        // U+0137 and from U+014A to U+0177, upper on odd ones in between.
        if ((c < 0x138 && c != 0x130 && c != 0x131) || (c >= 0x14A && c <= 0x177))
            return char16_t(c & ~1u);
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
            return (c & 1) ? c : char16_t(c - 1);
        return c;
    }
    if (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) return char16_t(c - 0x20);
    // The final sigma folds to the same capital as the ordinary one, U+03C3, so the two match in
    // names.
    if (c == 0x3C2) return 0x3A3;
    if (c == 0x3AC) return 0x386;
    if (c >= 0x3AD && c <= 0x3AF) return char16_t(c - 0x25);
    if (c == 0x3CC) return 0x38C;
    if (c == 0x3CD || c == 0x3CE) return char16_t(c - 0x3F);
    if (c >= 0x430 && c <= 0x44F) return char16_t(c - 0x20);
    if (c >= 0x450 && c <= 0x45F) return char16_t(c - 0x50);
    if (c >= 0x460 && c <= 0x481) return char16_t(c & ~1u);
    if (c >= 0xFF41 && c <= 0xFF5A) return char16_t(c - 0x20);
    return c;
}

std::u16string fold_name(std::u16string_view name)
{
    std::u16string out(name);
    for (char16_t& c : out)
        c = fold_char(c);
    return out;
}

bool names_equal(std::u16string_view a, std::u16string_view b) noexcept
{
    if (a.size() != b.size())
        return false;
    // Only units that differ are folded, and nothing is allocated.
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i] && fold_char(a[i]) != fold_char(b[i]))
            return false;
    return true;
}

bool strip_deleted_mark(std::string& host_path) noexcept
{
    constexpr std::string_view mark = " (deleted)";
    // A path that is nothing but the mark is left alone, so the result is never empty. "/a/b.exe
    // (deleted)" goes from 18 characters to 8.
    if (host_path.size() <= mark.size() || host_path.compare(host_path.size() - mark.size(), mark.size(), mark) != 0)
        return false;
    host_path.resize(host_path.size() - mark.size());
    return true;
}

}  // namespace machine
