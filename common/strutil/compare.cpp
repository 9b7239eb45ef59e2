// compare.cpp: comparison and search without regard to ASCII case.
#include "common/strutil/compare.h"

#include "common/strutil/edit.h"
#include "common/text/char_class.h"

namespace cl {

namespace {

// Orders and searches narrow and UTF-16 text by folding A to Z as each character is read, so no
// lowered copy is made. One length-bounded comparison serves the ordering functions, the prefix
// and suffix tests and the list lookup; the trimming variants first narrow a local pointer and
// length, leaving the caller's text untouched. The substring search takes no lengths and relies on
// the terminating NUL of both texts.
template <typename C>
uint32_t fold(C c)
{
    // The unsigned step stops a negative char from being sign-extended: the byte 0xE9 becomes 233
    // and sorts after ASCII.
    auto u = uint32_t(std::make_unsigned_t<C>(c));
    return u >= 'A' && u <= 'Z' ? u + ('a' - 'A') : u;
}

template <typename C>
int32_t nicmp_len(const C* a, size_t a_length, const C* b, size_t b_length)
{
    size_t common = a_length < b_length ? a_length : b_length;
    for (size_t i = 0; i < common; ++i) {
        uint32_t x = fold(a[i]), y = fold(b[i]);
        if (x != y)
            return int32_t(x - y);
        // Both characters are NUL here, and the lengths still decide the result.
        if (x == 0)
            break;
    }
    return int32_t(int64_t(a_length) - int64_t(b_length));
}

template <typename C>
void trim_view(const C*& p, size_t& n)
{
    while (n && is_blank(p[0])) {
        ++p;
        --n;
    }
    // A text of blanks alone has n at 0 by now, so p[n - 1] is not read.
    while (n && is_blank(p[n - 1]))
        --n;
}

template <typename C>
const C* find_nocase(const C* text, const C* needle)
{
    if (!text || !*text || !needle)
        return nullptr;
    for (const C* start = text; *start; ++start) {
        size_t i = 0;
        while (needle[i] && start[i] && fold(start[i]) == fold(needle[i]))
            ++i;
        if (!needle[i])
            return start;
        // Later starts have even less text left, so the search can end here.
        if (!start[i])
            return nullptr;   // the text ended inside a partial match
    }
    return nullptr;
}

}  // namespace

int32_t strnicmp_len(const char* a, size_t a_length, const char* b, size_t b_length)
{
    return nicmp_len(a, a_length, b, b_length);
}

int32_t wcsnicmp_len(const char16_t* a, size_t a_length, const char16_t* b, size_t b_length)
{
    return nicmp_len(a, a_length, b, b_length);
}

int32_t wcsnicmp_trim(const char16_t* a, size_t a_length, const char16_t* b, size_t b_length)
{
    trim_view(a, a_length);
    trim_view(b, b_length);
    return nicmp_len(a, a_length, b, b_length);
}

int32_t strnicmp_trim(const char* a, size_t a_length, const char* b, size_t b_length)
{
    trim_view(a, a_length);
    trim_view(b, b_length);
    return nicmp_len(a, a_length, b, b_length);
}

bool starts_with_w(std::u16string_view text, std::u16string_view prefix)
{
    // The size test comes first because the comparison reads prefix.size() characters of text.
    return prefix.size() <= text.size() &&
           nicmp_len(text.data(), prefix.size(), prefix.data(), prefix.size()) == 0;
}

bool ends_with_w(std::u16string_view text, std::u16string_view suffix)
{
    return suffix.size() <= text.size() &&
           nicmp_len(text.data() + text.size() - suffix.size(), suffix.size(), suffix.data(),
                     suffix.size()) == 0;
}

const char* stristr(const char* text, const char* needle) { return find_nocase(text, needle); }

const char16_t* wcsistr(const char16_t* text, const char16_t* needle)
{
    return find_nocase(text, needle);
}

bool list_find_name(std::u16string_view list, std::u16string_view name)
{
    // Skipping the first comma means ",a" has the one entry "a", while "a," still ends with an
    // empty entry.
    size_t pos = !list.empty() && list[0] == u',' ? 1 : 0;
    for (;;) {
        size_t comma = list.find(u',', pos);
        size_t end = comma == std::u16string_view::npos ? list.size() : comma;
        const char16_t* entry = list.data() + pos;
        size_t length = end - pos;
        trim_view(entry, length);
        if (length == name.size() && nicmp_len(entry, length, name.data(), name.size()) == 0)
            return true;
        if (comma == std::u16string_view::npos)
            return false;
        pos = comma + 1;
    }
}

bool all_chars_in_class(const char16_t* text, size_t length, uint16_t mask)
{
    for (size_t i = 0; i < length; ++i)
        if (!has_class(text[i], mask))
            return false;
    return true;
}

}  // namespace cl
