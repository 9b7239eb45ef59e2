// edit.cpp: trimming, case folding and rewriting of strings.
#include "common/strutil/edit.h"

namespace cl {

namespace {

// Edits strings in place through templates shared by the narrow and UTF-16 forms, with the copying
// functions working on a new string. Blanks are recognised by is_blank alone, so trimming,
// collapsing and splitting agree on what separates words. Case folding touches only A to Z and
// never changes a string's length.
template <typename S>
void trim_left_t(S& s)
{
    size_t i = 0;
    while (i < s.size() && is_blank(s[i]))
        ++i;
    // One erase after counting moves the remaining text once, not once for each blank.
    s.erase(0, i);
}

template <typename S>
void trim_right_t(S& s)
{
    size_t n = s.size();
    while (n && is_blank(s[n - 1]))
        --n;
    s.resize(n);
}

template <typename C>
C lower(C c)
{
    return c >= C('A') && c <= C('Z') ? C(c + ('a' - 'A')) : c;
}

template <typename S, typename V>
void replace_all_t(S& s, V pattern, V replacement)
{
    if (pattern.empty())
        return;
    size_t pos = 0;
    while (pos < s.size()) {
        pos = s.find(pattern, pos);
        if (pos == S::npos)
            return;
        s.replace(pos, pattern.size(), replacement);
        // Stepping over the inserted text keeps the loop finite: "aaa" with "a" replaced by "aa"
        // moves pos through 2, 4 and 6, then stops.
        pos += replacement.size();
    }
}

template <typename C>
uint8_t nibble(C c)
{
    // Letters of both cases end in the right four bits after subtracting 7: 'A' is 0x41, giving
    // 0x3A, and 'a' is 0x61, giving 0x5A, so both yield 10.
    return c < C(':') ? uint8_t(c - C('0')) : uint8_t((c - 7) & 0xF);
}

}  // namespace

void trim_left(std::string& s) { trim_left_t(s); }
void trim_left_w(std::u16string& s) { trim_left_t(s); }
void trim_right(std::string& s) { trim_right_t(s); }
void trim_right_w(std::u16string& s) { trim_right_t(s); }

void trim_w(std::u16string& s)
{
    trim_left_t(s);
    trim_right_t(s);
}

void make_lower_w(std::u16string& s)
{
    for (char16_t& c : s)
        c = lower(c);
}

std::string to_lower(std::string_view s)
{
    std::string r(s);
    for (char& c : r)
        c = lower(c);
    return r;
}

std::u16string to_lower_w(std::u16string_view s)
{
    std::u16string r(s);
    make_lower_w(r);
    return r;
}

std::string collapse_blanks(const char* text)
{
    std::string r;
    if (!text)
        return r;
    // Starting as if after a blank drops the leading ones.
    bool after_blank = true;
    for (; *text; ++text) {
        if (!is_blank(*text)) {
            r += *text;
            after_blank = false;
        } else if (!after_blank) {
            r += ' ';
            after_blank = true;
        }
    }
    // A run adds one space at most, so removing one character is enough.
    if (!r.empty() && r.back() == ' ')
        r.pop_back();
    return r;
}

void replace_all(std::string& s, std::string_view pattern, std::string_view replacement)
{
    replace_all_t(s, pattern, replacement);
}

void replace_all_w(std::u16string& s, std::u16string_view pattern, std::u16string_view replacement)
{
    replace_all_t(s, pattern, replacement);
}

void split_blanks_w(std::vector<std::u16string>& out, std::u16string_view text)
{
    // The old words are destroyed before text is read, so text must not view one of them.
    out.clear();
    size_t i = 0, n = text.size();
    for (;;) {
        while (i < n && is_blank(text[i]))
            ++i;
        if (i == n || text[i] == 0)
            return;
        size_t start = i;
        while (i < n && text[i] && !is_blank(text[i]))
            ++i;
        out.emplace_back(text.substr(start, i - start));
    }
}

uint8_t hex_pair_to_byte(const char* p) { return uint8_t(nibble(p[0]) << 4 | nibble(p[1])); }
uint8_t hex_pair_to_byte(const char16_t* p) { return uint8_t(nibble(p[0]) << 4 | nibble(p[1])); }

void quote_if_needed_w(std::u16string& s, std::u16string_view set)
{
    if (s.size() >= 2 && s.front() == u'"' && s.back() == u'"')
        return;
    if (s.find_first_of(set) == std::u16string::npos)
        return;
    s.insert(s.begin(), u'"');
    s.push_back(u'"');
}

}  // namespace cl
