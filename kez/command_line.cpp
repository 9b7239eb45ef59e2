// command_line.cpp: the process command line joined from the program's words.
#include "kez/command_line.h"

#include "platform/win32/process/program_path.h"

namespace kez {

namespace {

std::u16string& stored_line()
{
    static std::u16string line;
    return line;
}

}  // namespace

std::u16string join_command_line(const std::vector<std::u16string>& words)
{
    return win::join_command_line(words);
}

const std::u16string& process_command_line() { return stored_line(); }

void set_process_command_line(std::u16string line) { stored_line() = std::move(line); }

}  // namespace kez
