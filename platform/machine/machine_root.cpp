// machine_root.cpp: the machine_root tool: "--prepare" makes or opens the
// machine root and prints its path; "--path" only prints it.
#include <cstdio>
#include <string_view>

#include "platform/machine/root.h"

int main(int argc, char** argv)
{
    std::string_view what = argc == 2 ? argv[1] : "";
    if (what != "--prepare" && what != "--path") {
        std::fprintf(stderr, "usage: machine_root --prepare | --path\n");
        return 2;
    }
    std::filesystem::path root = machine::root_path();
    if (what == "--prepare") {
        nt::status st = machine::prepare_root(root);
        if (!nt::success(st)) {
            std::fprintf(stderr, "machine_root: cannot prepare %s (status 0x%08x)\n", root.c_str(), nt::code(st));
            return 1;
        }
    }
    std::printf("%s\n", root.c_str());
    return 0;
}
