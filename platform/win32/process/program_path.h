// program_path.h: the words of a Windows command line and the host file of
// the program it names, as the process stand-in and the service control
// manager start programs.
#pragma once

#include <string>
#include <vector>

namespace win {

// The words of a command line as the platform's run-time splits them: a
// double-quoted stretch keeps its blanks and the quotes are dropped; 2n
// backslashes before a quote give n and the quote counts, 2n+1 give n and
// a literal quote; other backslashes are literal; "" inside quotes is one
// literal quote.
std::vector<std::u16string> split_command_line(std::u16string_view line);
// The command line of a program given its words as the host passed them:
// the program name (in double quotes when it is empty or holds a blank or a
// TAB), then the other words as they are, each after one blank: the text a
// user typed, whose quotes the shell has already removed.
std::u16string join_command_line(const std::vector<std::u16string>& words);
// The host file of the program: a host path as it stands, a Windows path
// through the machine root; "x.exe" may be the file "x", and "x" the file
// "x.exe". A bare name (no
// folder) is looked for in the system folder. False when no file is there.
bool program_file(const std::u16string& program, std::string& out);

}  // namespace win
