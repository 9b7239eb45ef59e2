// format_test_util.h: runs a format text with a list of arguments through a
// narrow or a UTF-16 formatter, so that one table serves both widths.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "common/format/format.h"
#include "common/text/utf8.h"

namespace format_test {

// A string argument given with its length and null-text flag.
struct raw_str {
    const char* p;
    ptrdiff_t length;
    bool null_text;
};

using arg = std::variant<int32_t, uint32_t, int64_t, uint64_t, double, const void*, const char*,
                         std::u16string_view, raw_str, cl::ip_adr, cl::ipv6_adr, cl::dual_ip_adr,
                         cl::eth_adr, cl::guid>;

template <typename T>
std::basic_string<T> widen(const char* s)
{
    return std::basic_string<T>(s, s + std::char_traits<char>::length(s));
}

template <typename T>
void add_arg(cl::format_base<T>& f, const arg& a)
{
    std::visit(
        [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, raw_str>)
                f.add_str(v.p, v.length, v.null_text);
            else
                f.add(v);
        },
        a);
}

// The finished text as UTF-8, whichever width formatted it.
template <typename T>
std::string run(const char* text, const std::vector<arg>& args)
{
    std::basic_string<T> format_text = widen<T>(text);
    cl::basic_format<T> f(format_text.c_str());
    for (const arg& a : args)
        add_arg(f, a);
    if constexpr (std::is_same_v<T, char>)
        return f.str();
    else
        return cl::to_utf8(f.str());
}

inline cl::ipv6_adr v6(std::initializer_list<uint16_t> groups)
{
    return cl::ipv6_adr::from_groups(groups);
}

}  // namespace format_test
