// netsh.cpp: the system's network shell as a program of its own, printing
// what the machine's network shell prints (netsh_shell.h); tests copy it
// into a machine root's System32 as netsh.exe.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/win32/netsh/netsh_shell.h"

int main(int argc, char** argv)
{
    std::string output;
    const int code = win::netsh_command(std::vector<std::string>(argv + 1, argv + argc), output);
    std::fwrite(output.data(), 1, output.size(), stdout);
    return code;
}
