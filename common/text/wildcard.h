// wildcard.h: pattern matching with '*', '?', character sets [a-z] [!a] [^a]
// and '\' escapes, for program names, protocol names and endpoint texts.
#pragma once

#include <string>

namespace cl {

// Result codes; callers take 1 as a match and every other code as none.
enum wildcard_result : int {
    wildcard_matched = 1,
    wildcard_text_left = 2,        // the pattern ended while text remained
    wildcard_pattern_left = 3,     // the text ended while pattern remained
    wildcard_not_in_set = 4,       // not in a set, or in a negated one
    wildcard_differs = 5,          // a literal character differs
    wildcard_malformed = 6,
};

// Patterns and texts are NUL-terminated. Before the first '*' characters
// compare exactly; the part after a '*' is matched without regard to ASCII
// case and with sets enabled, whatever the entry form. With sets off, '[' is a
// literal. Narrow set ranges compare characters as signed bytes.
int wildcard_match(const char* pattern, const char* text, bool sets);
int wildcard_match_w(const char16_t* pattern, const char16_t* text, bool sets);
// The step at a '*' of the pattern.
int wildcard_match_star(const char* pattern, const char* text);
int wildcard_match_star_w(const char16_t* pattern, const char16_t* text);

// Without regard to ASCII case: both sides upper-cased, then matched.
int wildcard_match_nocase(const std::string& pattern, const std::string& text, bool sets);
int wildcard_match_nocase_cstr(const char* pattern, const char* text, bool sets);
int wildcard_match_nocase_w(const std::u16string& pattern, const std::u16string& text, bool sets);

}  // namespace cl
