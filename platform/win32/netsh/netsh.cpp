// netsh.cpp: the system's network shell as far as setup uses it: "netsh int
// tcp show global" prints the TCP global parameters in the system's layout
// (a caption line, a line of 46 hyphens, one row per setting). The values
// come from the machine root's registry, key
// HKLM\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Global Settings,
// one text value per row named by its caption; a missing one shows the
// system's default. Other commands are answered as unknown.
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/machine/text.h"
#include "platform/win32/registry/registry.h"

namespace {

struct row {
    const char16_t* caption;
    const char* fallback;
};
constexpr row rows[] = {
    {u"Receive-Side Scaling State", "enabled"},
    {u"Chimney Offload State", "disabled"},
    {u"NetDMA State", "disabled"},
    {u"Direct Cache Access (DCA)", "disabled"},
    {u"Receive Window Auto-Tuning Level", "normal"},
    {u"Add-On Congestion Control Provider", "none"},
    {u"ECN Capability", "disabled"},
    {u"RFC 1323 Timestamps", "disabled"},
    {u"Initial RTO", "3000"},
    {u"Receive Segment Coalescing State", "enabled"},
    {u"Non Sack Rtt Resiliency", "disabled"},
    {u"Max SYN Retransmissions", "2"},
};

bool is(const char* word, std::string_view expected)
{
    std::string lower(word);
    for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
    return lower == expected;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5 || !is(argv[1], "int") || !is(argv[2], "tcp") || !is(argv[3], "show") || !is(argv[4], "global")) {
        std::printf("The following command was not found: ");
        for (int i = 1; i < argc; ++i) std::printf("%s%s", i > 1 ? " " : "", argv[i]);
        std::printf(".\r\n");
        return 1;
    }
    win::hkey key = nullptr;
    const bool kept =
        win::reg_open_key_ex_w(win::hkey_local_machine,
                               u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Global Settings", 0,
                               win::key_read, &key) == 0;
    std::printf("Querying active state...\r\n\r\nTCP Global Parameters\r\n");
    std::printf("----------------------------------------------\r\n");
    for (const row& r : rows) {
        std::u16string value;
        std::string text, caption;
        if (kept && win::reg_query_text(key, r.caption, value, false, 255))
            machine::to_utf8(value, text);
        else
            text = r.fallback;
        machine::to_utf8(r.caption, caption);
        std::printf("%-36s: %s\r\n", caption.c_str(), text.c_str());
    }
    std::printf("\r\n");
    if (kept) win::reg_close_key(key);
    return 0;
}
