// compare.h: text comparison and search without regard to ASCII case, names
// in comma-separated lists, and character-class checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace cl {

// Order of two counted texts, ASCII letters folded to lower case. The common
// length is compared (a NUL ends it); when equal there, the first length
// minus the second, so the shorter of two texts with the same start sorts
// first and 0 means equal text and length.
int32_t strnicmp_len(const char* a, size_t a_length, const char* b, size_t b_length);
int32_t wcsnicmp_len(const char16_t* a, size_t a_length, const char16_t* b, size_t b_length);
// The same after leading and trailing blanks (TAB, LF, VT, FF, CR, space)
// of both texts are removed.
int32_t wcsnicmp_trim(const char16_t* a, size_t a_length, const char16_t* b, size_t b_length);
int32_t strnicmp_trim(const char* a, size_t a_length, const char* b, size_t b_length);

// Without regard to case; an empty prefix or suffix matches, a longer one
// does not.
bool starts_with_w(std::u16string_view text, std::u16string_view prefix);
bool ends_with_w(std::u16string_view text, std::u16string_view suffix);

// The first occurrence of needle in a NUL-terminated text, ASCII letters
// compared without regard to case; null when absent or the text is empty
// (or null). An empty needle matches at the start of a non-empty text.
const char* stristr(const char* text, const char* needle);
const char16_t* wcsistr(const char16_t* text, const char16_t* needle);

// True when name equals (without regard to case) one of the list's
// comma-separated entries, each trimmed of blanks. A comma at the very start
// is skipped; empty entries equal only an empty name.
bool list_find_name(std::u16string_view list, std::u16string_view name);

// True when every character is below 128 and its class (char_class_table)
// shares a bit with mask; the empty text gives true.
bool all_chars_in_class(const char16_t* text, size_t length, uint16_t mask);

}  // namespace cl
