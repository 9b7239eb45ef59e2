// command_line.cpp: joining the program's words into one command line.
#include "kez/command_line.h"

namespace kez {

namespace {

std::u16string& stored_line()
{
    static std::u16string line;
    return line;
}

bool needs_quotes(const std::u16string& word)
{
    return word.empty() || word.find_first_of(u" \t\n\v\"") != std::u16string::npos;
}

void append_quoted(std::u16string& out, const std::u16string& word)
{
    out += u'"';
    size_t backslashes = 0;
    for (char16_t c : word) {
        if (c == u'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled and the quote escaped;
        // elsewhere they stand as they are.
        out.append(c == u'"' ? backslashes * 2 + 1 : backslashes, u'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, u'\\');   // before the closing quote
    out += u'"';
}

}  // namespace

std::u16string join_command_line(const std::vector<std::u16string>& words)
{
    std::u16string line;
    for (size_t i = 0; i < words.size(); ++i) {
        if (i)
            line += u' ';
        if (needs_quotes(words[i]))
            append_quoted(line, words[i]);
        else
            line += words[i];
    }
    return line;
}

const std::u16string& process_command_line() { return stored_line(); }

void set_process_command_line(std::u16string line) { stored_line() = std::move(line); }

}  // namespace kez
