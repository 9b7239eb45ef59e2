// command_line.h: the process command line as one text, as the home
// platform hands it to a program, built here from the words the host
// passed to main.
#pragma once

#include <string>
#include <vector>

namespace kez {

// The words joined by blanks; a word that is empty or holds a blank, TAB,
// line break or double quote is put in double quotes, with its quotes and
// the backslashes before them escaped so that a standard splitter gives the
// word back.
std::u16string join_command_line(const std::vector<std::u16string>& words);

// The command line of this process (set once at start).
const std::u16string& process_command_line();
void set_process_command_line(std::u16string line);

}  // namespace kez
