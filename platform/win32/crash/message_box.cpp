// message_box.cpp: the recorded message box: the record is written in UTF-8
// with one append, the answer read from the machine root: the next line of
// the answer script, else the one fixed answer, else the safe one.
#include "platform/win32/crash/message_box.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "platform/machine/root.h"
#include "platform/machine/text.h"

namespace win {
namespace {

constexpr size_t record_file_bound = 256 * 1024, longest_text = 16 * 1024;

std::string narrow(const char16_t* text)
{
    std::string out;
    if (text)
        machine::to_utf8(std::u16string_view(text), out);
    return out;
}

// The next answer of the script, taken out of it under a lock, so that
// boxes of several threads and processes take one answer each; 0 when the
// script is missing or used up.
int32_t next_scripted_answer(const std::filesystem::path& script)
{
    const int fd = ::open(script.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return 0;
    ::flock(fd, LOCK_EX);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
    int32_t answer = 0;
    size_t at = 0;
    while (at < text.size() && !answer) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        answer = std::atoi(text.substr(at, end - at).c_str());
        at = end + 1;
    }
    const std::string rest = at < text.size() ? text.substr(at) : std::string();
    if (::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0)
        (void)!::write(fd, rest.data(), rest.size());
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return answer > 0 ? answer : 0;
}

// One line of the box for a person at the terminal: its caption and text
// (line ends as blanks, each cut to a screenful) and where the box went.
std::string terminal_line(const std::string& caption, const std::string& text, const std::filesystem::path& log)
{
    constexpr size_t most = 240;
    auto one_line = [](std::string s) {
        for (char& c : s)
            if (c == '\n' || c == '\r' || c == '\t') c = ' ';
        return s.size() > most ? s.substr(0, most) + "..." : s;
    };
    return one_line(caption) + ": " + one_line(text) + " (a message box; kept in " + log.string() + ")\n";
}

// A program that raises the same box again and again (a skin that fails
// at every pass) keeps one record of it; the file stays below
// record_file_bound, older records moving aside once to ".1".
void keep_record(const std::filesystem::path& log, const std::string& record)
{
    int fd = ::open(log.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ::flock(fd, LOCK_EX);   // the look and the append are one step for every process
    std::string kept;
    char buffer[8192];
    for (ssize_t n; (n = ::pread(fd, buffer, sizeof buffer, off_t(kept.size()))) > 0;) kept.append(buffer, size_t(n));
    const bool known = kept.compare(0, record.size(), record) == 0 || kept.find(".\n" + record) != std::string::npos;
    if (!known) {
        if (kept.size() + record.size() > record_file_bound && !kept.empty()) {
            std::error_code failed;
            std::filesystem::rename(log, log.string() + ".1", failed);
            if (!failed) {
                ::flock(fd, LOCK_UN);
                ::close(fd);
                fd = ::open(log.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
                if (fd < 0) return;
                ::flock(fd, LOCK_EX);
            } else if (::ftruncate(fd, 0) != 0) {   // no room beside it: the old records go
                ::close(fd);
                return;
            }
        }
        (void)!::write(fd, record.data(), record.size());
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
}

}  // namespace

int32_t message_box_w(void*, const char16_t* text, const char16_t* caption, uint32_t type)
{
    const auto root = machine::root_path();
    int32_t answer = (type & 0xF) == mb_yesno ? idno : idok;
    std::ifstream given(root / "message_box_answer");
    int32_t value = 0;
    if (given >> value && value > 0)
        answer = value;
    if (const int32_t scripted = next_scripted_answer(root / "message_box_script")) answer = scripted;
    char head[64];
    std::snprintf(head, sizeof head, "box 0x%08x answer %d title ", type, int(answer));
    std::string shown = narrow(text);
    if (shown.size() > longest_text) shown = shown.substr(0, longest_text) + "...";
    keep_record(root / "message_boxes.log", head + narrow(caption) + "\n" + shown + "\n.\n");
    // Nobody sees the box itself: a person at a terminal reads what it says
    // there, such as why a program ends at once.
    if (::isatty(STDERR_FILENO)) {
        const std::string line = terminal_line(narrow(caption), narrow(text), root / "message_boxes.log");
        (void)!::write(STDERR_FILENO, line.data(), line.size());
    }
    return answer;
}

}  // namespace win
