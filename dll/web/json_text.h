// json_text.h: JSON strings of the web status server's replies, built by
// text: every inserted value is escaped so that no value can end its string.
#pragma once

#include <string>
#include <string_view>

namespace web {

// The value in double quotes: quotation mark and backslash escaped by a
// backslash, control characters below 0x20 as \u00XX; other characters
// stay UTF-8.
std::string json_quote(std::string_view utf8);
std::string json_quote_w(std::u16string_view text);

}  // namespace web
