// program_path.cpp: command-line words and program files on the machine root,
// made runnable before they start.
#include "platform/win32/process/program_path.h"

#include <sys/stat.h>

#include <filesystem>

#include "platform/machine/path_map.h"
#include "platform/machine/text.h"
#include "platform/win32/process/program_runnable.h"

namespace win {

// Splits a command line into words, joins words into a line, and finds and prepares the host file
// of a program. split_command_line makes one pass, closing a word at a blank outside quotes or at
// the end of the line. join_command_line adds no quotes to later words, so splitting its result
// need not give the same words. program_file only finds the file; make_program_runnable must run
// before the start.
std::vector<std::u16string> split_command_line(std::u16string_view line)
{
    std::vector<std::u16string> words;
    std::u16string word;
    // have tells an empty word from no word at all: x "" gives two words, while a run of blanks
    // adds none.
    bool quoted = false, have = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char16_t c = line[i];
        if (c == u'\\' && !words.empty()) {
            // Backslashes are literal unless a double quote follows: then
            // each pair gives one, and an odd one makes the quote literal.
            // The program's name keeps its backslashes as they are.
            size_t n = 0;
            while (i + n < line.size() && line[i + n] == u'\\') ++n;
            const bool before_quote = i + n < line.size() && line[i + n] == u'"';
            // Three backslashes and a quote give one backslash and a literal quote; two give one
            // backslash and leave the quote for the next pass.
            word.append(before_quote ? n / 2 : n, u'\\');
            i += n - 1;
            have = true;
            if (before_quote && n % 2 == 1) {
                word += u'"';
                ++i;
            }
        } else if (c == u'"') {
            if (quoted && i + 1 < line.size() && line[i + 1] == u'"') {
                word += u'"';   // "" inside quotes: one literal quote
                ++i;
            } else {
                quoted = !quoted;
            }
            have = true;
        } else if ((c == u' ' || c == u'\t') && !quoted) {
            if (have) words.push_back(word);
            word.clear();
            have = false;
        } else {
            word += c;
            have = true;
        }
    }
    if (have) words.push_back(word);
    return words;
}

std::u16string join_command_line(const std::vector<std::u16string>& words)
{
    std::u16string line;
    if (words.empty()) return line;
    const std::u16string& program = words[0];
    if (program.empty() || program.find_first_of(u" \t") != std::u16string::npos) line += u'"' + program + u'"';
    else line += program;
    for (size_t i = 1; i < words.size(); ++i) {
        line += u' ';
        line += words[i];
    }
    return line;
}

bool program_file(const std::u16string& program, std::string& out)
{
    std::filesystem::path host;
    if (!program.empty() && program[0] == u'/') {
        if (!machine::to_utf8(program, out)) return false;
        host = out;
    } else {
        const bool bare = program.find_first_of(u"\\/:") == std::u16string::npos;
        const std::u16string path = bare ? u"C:\\Windows\\System32\\" + program : program;
        // An empty name counts as bare and would stand for the system folder itself, so it is
        // refused before map_path is called.
        if (program.empty() || !nt::success(machine::map_path(path, host))) return false;
    }
    std::error_code ec;
    if (!std::filesystem::is_regular_file(host, ec)) {
        // child.exe falls back to child, and child to child.exe; tool.dat gets no second name and
        // fails the check below.
        if (host.extension() == ".exe") host.replace_extension();
        else if (!host.has_extension()) host += ".exe";   // a program named without its extension
    }
    if (!std::filesystem::is_regular_file(host, ec)) return false;
    out = host.string();
    return true;
}

void make_program_runnable(const std::string& host_program)
{
    struct stat st {};
    // Mode 0644 becomes 0755; a file its owner can already execute, or one that stat fails on, is
    // not touched.
    if (::stat(host_program.c_str(), &st) == 0 && !(st.st_mode & S_IXUSR))
        ::chmod(host_program.c_str(), st.st_mode | S_IXUSR | S_IXGRP | S_IXOTH);
}

}  // namespace win
