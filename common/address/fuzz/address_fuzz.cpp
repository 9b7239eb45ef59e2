// address_fuzz.cpp: every address parser over arbitrary text; each must stay
// inside the text, and what a cursor parser reads must print and read back
// to the same address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/address/address_parse.h"
#include "common/address/address_text.h"

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

template <class C, class A, class Parse>
void parse_within(const std::basic_string<C>& text, Parse parse)
{
    const C* p = text.c_str();
    A a{};
    bool ok = parse(p, a);
    check(p >= text.c_str() && p <= text.c_str() + text.size());
    check(ok || p == text.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string narrow(reinterpret_cast<const char*>(data), size);
    std::u16string wide(narrow.begin(), narrow.end());
    narrow = narrow.c_str();   // the cursor parsers read NUL-terminated text
    wide = wide.c_str();

    parse_within<char, cl::ip_adr>(narrow, cl::parse_ipv4_a);
    parse_within<char16_t, cl::ip_adr>(wide, cl::parse_ipv4_w);
    parse_within<char, cl::ipv6_adr>(narrow, cl::parse_ipv6_a);
    parse_within<char16_t, cl::ipv6_adr>(wide, cl::parse_ipv6_w);
    parse_within<char, cl::ipv6_adr>(narrow, cl::parse_ipv6_bracketed);
    parse_within<char16_t, cl::ipv6_adr>(wide, cl::parse_ipv6_bracketed_w);
    parse_within<char, cl::dual_ip_adr>(narrow, cl::parse_dual_ip);
    parse_within<char16_t, cl::dual_ip_adr>(wide, cl::parse_dual_ip_w);

    // Round trip: the text of a parsed address reads back to the same value.
    const char* p = narrow.c_str();
    cl::dual_ip_adr a;
    if (cl::parse_dual_ip(p, a)) {
        std::string text = cl::dual_ip_to_string(a);
        const char* q = text.c_str();
        cl::dual_ip_adr b;
        check(cl::parse_dual_ip(q, b) && b == a && *q == 0);
    }

    cl::dual_ip_adr prefix;
    check(cl::parse_ip_prefix_w(prefix, wide.c_str()) <= 128u);   // never a wrapped length
    cl::ip_adr loose;
    cl::parse_ipv4_loose_w(loose, wide);
    cl::eth_adr mac;
    cl::parse_mac_w(mac, wide);
    (void)cl::dual_ip_from_string(narrow);
    return 0;
}
