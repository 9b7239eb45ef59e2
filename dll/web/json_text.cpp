// json_text.cpp: the escaping of JSON strings built by text.
#include "dll/web/json_text.h"

#include <cstdio>

#include "common/text/utf8.h"

namespace web {

// Turns text into quoted JSON strings byte by byte, UTF-16 input being converted to UTF-8 first so
// that both forms share one escaping.
std::string json_quote(std::string_view utf8)
{
    std::string out;
    out.reserve(utf8.size() + 2);
    out += '"';
    for (const char c : utf8) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", unsigned(static_cast<unsigned char>(c)));
            out += escape;
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

std::string json_quote_w(std::u16string_view text)
{
    return json_quote(cl::to_utf8(text));
}

}  // namespace web
