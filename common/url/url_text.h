// url_text.h: URL escaping and unescaping, query strings and path parts split
// into views, parameters of HTTP header values, quoted tokens and numbers
// whose digits are hexadecimal unless a radix prefix says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace cl {

// Its own copy of a text and views into that copy, one per part, in order.
// The copy lives on the heap, so a moved splitter keeps its views valid;
// copying is not offered because the views would point into the source.
template <class C>
class text_splitter {
public:
    using view = std::basic_string_view<C>;

    text_splitter() = default;
    text_splitter(text_splitter&&) noexcept = default;
    text_splitter& operator=(text_splitter&&) noexcept = default;
    text_splitter(const text_splitter&) = delete;
    text_splitter& operator=(const text_splitter&) = delete;

    const std::vector<view>& parts() const { return items; }
    std::size_t size() const { return items.size(); }
    bool empty() const { return items.empty(); }
    view operator[](std::size_t i) const { return items[i]; }
    auto begin() const { return items.begin(); }
    auto end() const { return items.end(); }

    // Copies text and splits it at any of the separators; blanks around a
    // part are dropped and empty parts never appear.
    static text_splitter split(std::basic_string_view<C> text, std::basic_string_view<C> separators);

private:
    std::vector<C> copy;
    std::vector<view> items;
};

using query_splitter = text_splitter<char>;
using path_splitter = text_splitter<char16_t>;

// Unreserved characters are kept, "\" and "/" become "/", every other byte
// becomes "%" and two lower-case hex digits. A leading "http://" or
// "https://" is kept as it is.
std::string url_escape(std::string_view text);

// "%" and two characters become the byte they give read as hex; "+" becomes
// a blank; a "%" too near the end is kept.
std::string url_unescape(std::string_view text);

// The "&" separated parts of a query, trimmed, empty ones left out.
query_splitter split_query_string(std::string_view text);

// The "/" or "\" separated parts of a path, trimmed, empty ones left out.
path_splitter split_path_parts(std::u16string_view text);

// Name and value pairs of a query text, unescaped, into query; a later
// duplicate name overwrites an earlier one.
void parse_query_text(std::string_view text, std::map<std::string, std::string>& query);

// One token: a double-quoted string (backslash escapes the next character),
// or the characters before the first of delimiters, or before the first
// blank when delimiters is null. used, when given, receives the number of
// characters consumed.
std::string unquote_value(std::string_view text, const char* delimiters, std::size_t* used = nullptr);

// The value of the parameter name in a header value such as a Digest
// Authorization header; empty when the name is absent or has no "=".
std::string header_param(std::string_view value, std::string_view name);

// Leading blanks, an optional sign, with allow_prefix (and no sign) a radix
// prefix 0n, 0o, 0x or 0y, else hexadecimal digits; wraps at 32 bits.
int32_t narrow_str_to_int(const std::string& text, bool allow_prefix);
int32_t narrow_view_to_int(std::string_view text, bool allow_prefix);

}  // namespace cl
