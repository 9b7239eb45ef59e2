// machine_hash_probe.cpp: prints the primary network card's address as the
// machine hash takes it, for a test that runs it among cards of its own.
#include <cstdio>

#include "installer/tasks/machine_hash.h"

int main()
{
    std::printf("[%s]\n", setup::primary_mac_text().c_str());
    return 0;
}
