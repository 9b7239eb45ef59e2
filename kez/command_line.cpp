// command_line.cpp: the process command line joined from the program's words.
#include "kez/command_line.h"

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
    std::u16string line;
    if (words.empty())
        return line;
    // The program name is skipped by a tokenizer that honours quotes: one
    // that holds a blank or a TAB is quoted, as the home platform does.
    const std::u16string& program = words[0];
    if (program.empty() || program.find_first_of(u" \t") != std::u16string::npos)
        line += u'"' + program + u'"';
    else
        line += program;
    // The shell has already taken the user's quoting apart: the words go on
    // as they are, so the text the user typed reaches the driver unchanged.
    for (size_t i = 1; i < words.size(); ++i) {
        line += u' ';
        line += words[i];
    }
    return line;
}

const std::u16string& process_command_line() { return stored_line(); }

void set_process_command_line(std::u16string line) { stored_line() = std::move(line); }

}  // namespace kez
