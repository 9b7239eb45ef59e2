// net_scanners_fuzz.cpp: the network and endpoint scanners over arbitrary
// text; each stays inside it and leaves its cursor in it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/scan/net_scanners.h"

namespace {

void within(const char16_t* cur, const std::u16string& text)
{
    if (cur < text.c_str() || cur > text.c_str() + text.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    // Bytes as characters, so that digits, dots and colons come up often.
    const std::u16string text(data, data + size);
    uint32_t a4, m4;
    cl::ipv6_adr a6, m6;
    cl::dual_ip_adr d;
    uint16_t port;
    std::vector<cl::dual_ip_net> nets;
    for (bool required : {false, true}) {
        const char16_t* c = text.c_str();
        cl::parse_ipv4_net(c, a4, m4, required);
        within(c, text);
        c = text.c_str();
        cl::parse_ipv6_net(c, a6, m6, required);
        within(c, text);
        c = text.c_str();
        cl::parse_ip_net_list(c, nets, required);
        within(c, text);
    }
    const char16_t* c = text.c_str();
    cl::parse_ip_port(c, d, port);
    within(c, text);
    uint8_t mask[16];
    cl::ipv6_mask_from_prefix(mask, size ? data[0] : 0);
    return 0;
}
