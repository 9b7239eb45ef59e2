// wlansim.cpp: gives a machine root a simulated wireless adapter, or takes
// it away: "wlansim [--root DIR] add [DESCRIPTION]", "wlansim [--root DIR]
// remove". The root is KORVALUNE_ROOT's unless --root names one.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/machine/root.h"
#include "platform/machine/text.h"
#include "platform/wlan/simulated_adapter.h"

int main(int argc, char** argv)
{
    int at = 1;
    if (argc > 2 && std::strcmp(argv[1], "--root") == 0) {
        machine::set_root_override(std::filesystem::path(argv[2]));
        at = 3;
    }
    const std::string command = at < argc ? argv[at] : "";
    if (command == "add" && argc - at <= 2) {
        std::u16string description = u"Simulated Wireless Adapter";
        if (argc - at == 2 && !machine::to_utf16(argv[at + 1], description)) {
            std::fprintf(stderr, "wlansim: the description is no UTF-8 text\n");
            return 2;
        }
        if (!wlan::add_simulated_adapter(description)) {
            std::fprintf(stderr, "wlansim: cannot write the adapter into %s\n", machine::root_path().c_str());
            return 1;
        }
        std::printf("%s has a simulated wireless adapter\n", machine::root_path().c_str());
        return 0;
    }
    if (command == "remove" && argc - at == 1) {
        wlan::remove_simulated_adapter();
        return 0;
    }
    std::fprintf(stderr, "usage: wlansim [--root DIR] add [DESCRIPTION] | remove\n");
    return 2;
}
