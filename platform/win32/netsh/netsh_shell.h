// netsh_shell.h: the system's network shell ("netsh") as far as setup runs
// it: what it prints for a command line and the code it ends with. It is
// part of every machine: a root that holds no netsh.exe of its own runs this
// one (process.cpp), and the netsh program prints the same.
#pragma once

#include <string>
#include <vector>

namespace win {

// "int tcp show global" prints the TCP global parameters in the system's
// layout (a caption line, a line of 46 hyphens, one row per setting), their
// values from the registry, HKLM\SYSTEM\CurrentControlSet\Services\Tcpip\
// Parameters\Global Settings, one text value per row named by its caption,
// the system's default for a missing one; 0. Any other command is unknown: 1.
int netsh_command(const std::vector<std::string>& words, std::string& output);

}  // namespace win
