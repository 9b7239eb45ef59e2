// token.h: the command-line tokenizer of the console tool and the driver's
// text replies, and its companion cursor scan.
#pragma once

#include <cstdint>
#include <string>

#include "common/text/number_scan.h"

namespace cl {

// Flags of next_token.
inline constexpr uint32_t token_quotes_group = 1;   // delimiters inside double quotes do not end a token
inline constexpr uint32_t token_strip_quotes = 2;   // double quotes are removed from the token
inline constexpr uint32_t token_skip_space = 4;     // white space before the token is skipped

// Takes the token at the cursor up to the next delimiter (a character of the
// NUL-terminated set) or the end of the text, and moves past one delimiter.
// False when the text at the cursor was empty (or only skipped white space).
bool next_token(const char16_t*& cursor, const char16_t* delimiters, uint32_t flags, std::u16string& token);

// Moves the cursor up to a character of the classes in mask or the end of
// the text; true when it moved.
inline bool skip_to_char_class(const char16_t*& cursor, uint16_t mask) { return skip_until_class(cursor, mask); }

}  // namespace cl
