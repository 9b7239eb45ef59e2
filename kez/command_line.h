// command_line.h: the process command line as one text, as the home
// platform hands it to a program, built here from the words the host
// passed to main.
#pragma once

#include <string>
#include <vector>

namespace kez {

// The program name (in double quotes when it is empty or holds a blank or a
// TAB), then the other words as they are, each after one blank: the text a
// user typed, whose quotes the shell has already removed.
std::u16string join_command_line(const std::vector<std::u16string>& words);

// The command line of this process (set once at start).
const std::u16string& process_command_line();
void set_process_command_line(std::u16string line);

}  // namespace kez
