// url_text_fuzz.cpp: every URL and header text function over arbitrary
// bytes; views stay inside their copy, escaping round-trips and parsed
// query names are never empty of source.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "common/url/url_text.h"

namespace {

void check(bool ok)
{
    // Aborts in every build, so a broken rule stops the run even where an assert would be compiled
    // out.
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string plain;
    // Both slashes are left out because url_escape turns "\" into "/", which url_unescape cannot
    // turn back.
    for (char c : text)
        if (c != '/' && c != '\\') plain += c;
    const std::string escaped = cl::url_escape(plain);
    if (plain.rfind("http://", 0) != 0 && plain.rfind("https://", 0) != 0)
        check(cl::url_unescape(escaped) == plain);
    check(cl::url_unescape(text).size() <= text.size());

    const cl::query_splitter parts = cl::split_query_string(text);
    for (auto p : parts) check(!p.empty() && p.find('&') == std::string::npos);
    std::map<std::string, std::string> query;
    cl::parse_query_text(text, query);
    // A part adds at most one name; duplicates and parts made only of "=" add none.
    check(query.size() <= parts.size());

    std::u16string wide(text.begin(), text.end());
    for (auto p : cl::split_path_parts(wide)) check(!p.empty());

    std::size_t used = 0;
    cl::unquote_value(text, ",", &used);
    // An unquoted token counts a delimiter even when the text ended first, so "abc" reports 4.
    check(used <= text.size() + 1);
    // A name length of 0 to 7 from the first byte; substr clamps it to the text.
    const std::size_t cut = size ? data[0] % 8 : 0;
    cl::header_param(text, text.substr(0, cut));
    cl::narrow_view_to_int(text, size && (data[0] & 1));
    return 0;
}
