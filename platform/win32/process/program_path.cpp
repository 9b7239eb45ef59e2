// program_path.cpp: command-line words and program files on the machine root.
#include "platform/win32/process/program_path.h"

#include <filesystem>

#include "platform/machine/path_map.h"
#include "platform/machine/text.h"

namespace win {

std::vector<std::u16string> split_command_line(std::u16string_view line)
{
    std::vector<std::u16string> words;
    std::u16string word;
    bool quoted = false, have = false;
    for (char16_t c : line) {
        if (c == u'"') {
            quoted = !quoted;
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
        if (program.empty() || !nt::success(machine::map_path(path, host))) return false;
    }
    std::error_code ec;
    if (!std::filesystem::is_regular_file(host, ec)) {
        if (host.extension() == ".exe") host.replace_extension();
        else if (!host.has_extension()) host += ".exe";   // a program named without its extension
    }
    if (!std::filesystem::is_regular_file(host, ec)) return false;
    out = host.string();
    return true;
}

}  // namespace win
