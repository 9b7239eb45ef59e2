// convert.cpp: code-page conversions over the single-byte tables and the
// UTF-8 codec. The driver's build ignores the code page (all its narrow text is ANSI).
#include "common/text/convert.h"

#include <climits>
#include <cstring>

#include "common/sync/build.h"

namespace cl {

namespace {

// In the driver's build even cp_utf8 turns into the ANSI code page, so the UTF-8 branches of the
// two converters below are taken in the programs' build only.
uint32_t effective_code_page(uint32_t code_page)
{
    if constexpr (kernel_build) return cp_acp;
    return code_page;
}

std::u16string narrow_to_wide(uint32_t code_page, const char* text, std::size_t n)
{
    if (!text || n == 0) return {};
    code_page = effective_code_page(code_page);
    if (code_page == cp_utf8) return from_utf8(std::string_view(text, n));
    const code_page_table* t = code_page_of(code_page);
    if (!t) return {};
    // A single-byte code page gives exactly one unit per byte, so the output is sized once and
    // filled by index. A NUL inside the text is converted like any other byte.
    std::u16string out(n, u'\0');
    for (std::size_t i = 0; i < n; ++i) out[i] = code_page_unit(*t, static_cast<unsigned char>(text[i]));
    return out;
}

std::string wide_to_narrow(uint32_t code_page, const char16_t* text, std::size_t n)
{
    if (!text || n == 0) return {};
    code_page = effective_code_page(code_page);
    if (code_page == cp_utf8) return to_utf8(std::u16string_view(text, n));
    const code_page_table* t = code_page_of(code_page);
    if (!t) return {};
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) out[i] = code_page_byte(*t, text[i]);
    return out;
}

template <class C>
std::size_t text_length(const C* text)
{
    std::size_t n = 0;
    while (text[n]) ++n;
    return n;
}

// One unit per byte both ways, so measuring and truncating need no second pass.
template <class From, class To, class Map>
int convert_into(const From* text, int count, To* buffer, int size, bool truncate, Map map)
{
    if (!text || count < -1 || size < 0) return 0;
    // With -1 the terminator is counted, converted and included in the result: "abc" gives 4. An
    // explicit count converts exactly that many units and adds no NUL, so the text must have that
    // many readable units.
    std::size_t n = count == -1 ? text_length(text) + 1 : std::size_t(count);
    // The length is returned as an int, so one above INT_MAX is refused; 0 stays free to mean
    // failure or nothing to convert.
    if (n == 0 || n > std::size_t(INT_MAX)) return 0;
    // Measuring comes before the buffer check, so a caller may pass a null buffer together with
    // size 0.
    if (size == 0) return int(n);
    if (!buffer) return 0;
    if (n > std::size_t(size)) {
        if (!truncate) return 0;
        // The cut may drop the terminator, and the return value equals size both for a cut text
        // and for one that fits exactly.
        n = std::size_t(size);
    }
    for (std::size_t i = 0; i < n; ++i) buffer[i] = map(text[i]);
    return int(n);
}

// The dereference relies on code_page_of having a table for cp_acp.
const code_page_table& ansi()
{
    return *code_page_of(cp_acp);
}

// Maps between two single-byte code pages through UTF-16, up to the first NUL.
std::string recode(const std::string& text, const code_page_table& from, const code_page_table& to)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\0') break;
        // The two code pages share no byte order above 0x7F, so UTF-16 is the common ground: 0xE9
        // in windows-1252 becomes U+00E9 and then 0x82 in code page 437. A character missing from
        // the target becomes '?'.
        out.push_back(code_page_byte(to, code_page_unit(from, static_cast<unsigned char>(c))));
    }
    return out;
}

}  // namespace

std::u16string to_wide(uint32_t code_page, const std::string& text)
{
    return narrow_to_wide(code_page, text.data(), text.size());
}

std::u16string to_wide(const std::string& text)
{
    return narrow_to_wide(cp_acp, text.data(), text.size());
}

std::u16string to_wide_sz(uint32_t code_page, const char* text)
{
    // strlen must not see a null pointer, so that case is settled here and gives the empty string.
    return text ? narrow_to_wide(code_page, text, std::strlen(text)) : std::u16string();
}

std::u16string to_wide_n(uint32_t code_page, const char* text, uint32_t length)
{
    // The length is taken as given and no terminator is looked for, so text needs no NUL but must
    // have length readable bytes.
    return narrow_to_wide(code_page, text, length);
}

std::string to_multibyte(uint32_t code_page, const std::u16string& text)
{
    return wide_to_narrow(code_page, text.data(), text.size());
}

std::string to_multibyte(const std::u16string& text)
{
    return wide_to_narrow(cp_acp, text.data(), text.size());
}

std::string to_multibyte_sv(uint32_t code_page, std::u16string_view text)
{
    return wide_to_narrow(code_page, text.data(), text.size());
}

std::string to_multibyte_sz(uint32_t code_page, const char16_t* text)
{
    return text ? wide_to_narrow(code_page, text, text_length(text)) : std::string();
}

std::string to_multibyte_n(uint32_t code_page, const char16_t* text, uint32_t count)
{
    return wide_to_narrow(code_page, text, count);
}

int to_multibyte_buf(const char16_t* text, int count, char* buffer, int size, bool truncate)
{
    const code_page_table& t = ansi();
    return convert_into(text, count, buffer, size, truncate,
                        [&t](char16_t u) { return code_page_byte(t, u); });
}

int to_wide_buf(const char* text, int count, char16_t* buffer, int size, bool truncate)
{
    const code_page_table& t = ansi();
    return convert_into(text, count, buffer, size, truncate,
                        [&t](char c) { return code_page_unit(t, static_cast<unsigned char>(c)); });
}

int wide_to_multibyte_kernel(const char16_t* text, int count, char* buffer, int size, bool truncate)
{
    return to_multibyte_buf(text, count, buffer, size, truncate);
}

int multibyte_to_wide_kernel(const char* text, int count, char16_t* buffer, int size, bool truncate)
{
    return to_wide_buf(text, count, buffer, size, truncate);
}

char* to_multibyte_cbuf(char* buffer, const char16_t* text, int size)
{
    if (!buffer || size <= 0) return buffer;
    if (!text) {
        buffer[0] = '\0';
        return buffer;
    }
    to_multibyte_buf(text, -1, buffer, size, true);
    // After a cut, this replaces the last copied character: "abcdef" into size 4 is first "abcd",
    // then "abc". A shorter text already brought its own NUL, and this store only touches the last
    // element of the buffer.
    buffer[size - 1] = '\0';
    return buffer;
}

char16_t* to_wide_cbuf(char16_t* buffer, const char* text, int size)
{
    if (!buffer || size <= 0) return buffer;
    if (!text) {
        buffer[0] = u'\0';
        return buffer;
    }
    to_wide_buf(text, -1, buffer, size, true);
    buffer[size - 1] = u'\0';
    return buffer;
}

std::string ansi_to_oem(const std::string& text)
{
    return recode(text, ansi(), *code_page_of(cp_oemcp));
}

std::string wstring_to_oem(const std::u16string& text)
{
    // The text passes through the ANSI code page on the way, so a character has to exist in both
    // code pages to arrive; otherwise it becomes '?'.
    return ansi_to_oem(to_multibyte(cp_acp, text));
}

std::string oem_to_ansi(const std::string& text)
{
    return recode(text, *code_page_of(cp_oemcp), ansi());
}

}  // namespace cl
