// wildcard.cpp: the core matcher and the '*' step for narrow and wide text,
// one template for both.
#include "common/text/wildcard.h"

#include "common/text/ascii_case.h"

namespace cl {

namespace {

// Narrow characters compare as signed bytes, wide ones as unsigned units.
int ordinal(char c) { return static_cast<signed char>(c); }
int ordinal(char16_t c) { return c; }

std::string upper(const char* text) { return to_upper_ascii(text); }
std::u16string upper(const char16_t* text) { return to_upper_ascii_w(text); }

// Declared ahead because star and match call each other; the recursion ends because star hands
// over a pattern already past its '*'.
template <class C>
int match(const C* p, const C* t, bool sets);

// Skips the leading run of '*' and '?', then tries the remaining pattern wherever *t equals c, or
// everywhere for a set. "*ab" on "aab" gives wildcard_differs at the first 'a' and matches at the
// second.
template <class C>
int star(const C* p, const C* t)
{
    for (; *p == C('*') || *p == C('?'); ++p) {
        if (*p == C('?')) {
            // A '?' in the run still needs a character of its own, so "*?" fails on an empty text.
            if (!*t) return wildcard_pattern_left;
            ++t;
        }
    }
    if (!*p) return wildcard_matched;
    C c = *p;
    if (c == C('\\')) {
        c = p[1];
        if (!c) return wildcard_malformed;
    }
    // A set has no single first character to look for, so every position is tried. An escaped '['
    // has the backslash in *p and is no set.
    const bool is_set = *p == C('[');
    const auto rest = upper(p);
    for (;; ++t) {
        int r = wildcard_differs;
        if (*t == c || is_set) r = match(rest.c_str(), upper(t).c_str(), true);
        if (!*t) return wildcard_pattern_left;
        // After wildcard_pattern_left a later start would have even less text, so the search ends.
        // wildcard_text_left, as at the first 'a' of "aba" for "*a", only means that this start
        // was too early.
        if (r == wildcard_matched || r == wildcard_pattern_left || r == wildcard_malformed) return r;
    }
}

// Reads one set character at p (an escape takes the next one literally);
// false when the pattern ends.
template <class C>
bool set_char(const C*& p, C& out)
{
    if (*p == C('\\')) ++p;
    if (!*p) return false;
    out = *p++;
    return true;
}

// At the '[' of a set: whether c is in it; p is left after its ']'. A
// malformed set gives wildcard_malformed.
template <class C>
int in_set(const C*& p, C c)
{
    ++p;
    bool negated = false;
    if (*p == C('!') || *p == C('^')) negated = true, ++p;
    // "[]" and "[!]" hold no character; a ']' meant as a member has to be escaped.
    if (*p == C(']')) return wildcard_malformed;
    bool hit = false;
    while (*p != C(']')) {
        C lo, hi;
        if (!set_char(p, lo)) return wildcard_malformed;
        hi = lo;
        if (*p == C('-')) {
            ++p;
            if (*p == C(']')) return wildcard_malformed;
            if (!set_char(p, hi)) return wildcard_malformed;
        }
        const int a = ordinal(lo), b = ordinal(hi), x = ordinal(c);
        // The ends may come in either order: [c-a] takes the same characters as [a-c].
        if (x >= (a < b ? a : b) && x <= (a < b ? b : a)) {
            hit = true;
            // p stays inside the set here; match returns this code at once and does not use p
            // again.
            if (negated) return wildcard_not_in_set;
            // Skip the rest of the set up to its ']', still checking escapes and the end.
            while (*p != C(']')) {
                if (*p == C('\\')) ++p;
                if (!*p) return wildcard_malformed;
                ++p;
            }
            break;
        }
        if (!*p) return wildcard_malformed;
    }
    ++p;                                                  // the ']'
    if (!hit && !negated) return wildcard_not_in_set;
    return wildcard_matched;
}

// Each case that breaks out of the switch has matched one text character, which the ++t at the
// bottom steps over. A '*' passes the rest to star, whose result is final.
template <class C>
int match(const C* p, const C* t, bool sets)
{
    while (*p) {
        if (!*t) return (p[0] == C('*') && !p[1]) ? wildcard_matched : wildcard_pattern_left;
        switch (*p) {
        case C('*'):
            return star(p, t);
        case C('?'):
            ++p;
            break;
        case C('\\'):
            if (!p[1]) return wildcard_malformed;
            if (p[1] != *t) return wildcard_differs;
            p += 2;
            break;
        case C('['):
            if (sets) {
                const int r = in_set(p, *t);
                if (r != wildcard_matched) return r;
                break;
            }
            [[fallthrough]];
        default:
            if (*p != *t) return wildcard_differs;
            ++p;
            break;
        }
        ++t;
    }
    return *t ? wildcard_text_left : wildcard_matched;
}

}  // namespace

int wildcard_match(const char* pattern, const char* text, bool sets)
{
    if (!pattern || !text) return wildcard_malformed;
    return match(pattern, text, sets);
}

int wildcard_match_w(const char16_t* pattern, const char16_t* text, bool sets)
{
    if (!pattern || !text) return wildcard_malformed;
    return match(pattern, text, sets);
}

// A pattern without a leading '*' is still searched for along the text, so "b" matches "ab" here
// but not in wildcard_match.
int wildcard_match_star(const char* pattern, const char* text)
{
    if (!pattern || !text) return wildcard_malformed;
    return star(pattern, text);
}

int wildcard_match_star_w(const char16_t* pattern, const char16_t* text)
{
    if (!pattern || !text) return wildcard_malformed;
    return star(pattern, text);
}

// Matching runs on c_str(), so an embedded NUL ends the pattern or the text.
int wildcard_match_nocase(const std::string& pattern, const std::string& text, bool sets)
{
    return match(to_upper_ascii(pattern).c_str(), to_upper_ascii(text).c_str(), sets);
}

int wildcard_match_nocase_cstr(const char* pattern, const char* text, bool sets)
{
    if (!pattern || !text) return wildcard_malformed;
    return match(upper(pattern).c_str(), upper(text).c_str(), sets);
}

int wildcard_match_nocase_w(const std::u16string& pattern, const std::u16string& text, bool sets)
{
    return match(to_upper_ascii_w(pattern).c_str(), to_upper_ascii_w(text).c_str(), sets);
}

}  // namespace cl
