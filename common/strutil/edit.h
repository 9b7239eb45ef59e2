// edit.h: trimming, case folding, blank collapsing, replacing, splitting and
// quoting of narrow and UTF-16 strings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/text/char_class.h"

namespace cl {

// A blank: TAB, LF, VT, FF, CR or space (class cc_space; nothing from 128 up).
template <typename C>
constexpr bool is_blank(C c)
{
    return has_class(c, cc_space);
}

// In place: leading, trailing, or both.
void trim_left(std::string& s);
void trim_left_w(std::u16string& s);
void trim_right(std::string& s);
void trim_right_w(std::u16string& s);
void trim_w(std::u16string& s);

// ASCII letters only; other characters are kept as they are.
void make_lower_w(std::u16string& s);
std::string to_lower(std::string_view s);
std::u16string to_lower_w(std::u16string_view s);

// A copy in which every run of blanks is one space, without leading and
// trailing blanks (null gives the empty string).
std::string collapse_blanks(const char* text);

// Every occurrence of pattern (case counts), searched from the left; the
// search goes on after each inserted replacement, so the replacement is never
// searched again. An empty pattern changes nothing.
void replace_all(std::string& s, std::string_view pattern, std::string_view replacement);
void replace_all_w(std::u16string& s, std::u16string_view pattern, std::u16string_view replacement);

// The blank-separated words of the view, up to its end or a NUL.
void split_blanks_w(std::vector<std::u16string>& out, std::u16string_view text);

// The byte two hex digits spell, first the high nibble; not validated.
uint8_t hex_pair_to_byte(const char* p);
uint8_t hex_pair_to_byte(const char16_t* p);

// Encloses s in double quotes when it holds a character of the set, unless
// it already begins and ends with a double quote (two characters at least).
void quote_if_needed_w(std::u16string& s, std::u16string_view set);

}  // namespace cl
