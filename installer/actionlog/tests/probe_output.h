// Runs a command line through the shell and gathers what it prints, for the
// tests that start the task probe as the installed setup program.
#pragma once

#include <cstdio>
#include <string>

namespace cl::test {

// Returns the command's output; `status` gets its wait status (-1 when it could not start).
inline std::string probe_output(const std::string& command, int& status)
{
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) {
        status = -1;
        return out;
    }
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
    status = ::pclose(p);
    return out;
}

}  // namespace cl::test
