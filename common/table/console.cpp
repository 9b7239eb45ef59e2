// console.cpp: console writers over the standard streams.
#include "common/table/console.h"

#include <unistd.h>

#include <cstdio>

#include "common/text/convert.h"
#include "common/text/utf8.h"

namespace cl {

namespace {

console_state capture()
{
    console_state s;
    s.stdout_redirected = !::isatty(STDOUT_FILENO);
    s.stderr_redirected = !::isatty(STDERR_FILENO);
    return s;
}

console_state& state()
{
    static console_state s = capture();
    return s;
}

// The console path: the whole text to the terminal behind fd.
void write_console(int fd, std::u16string_view text)
{
    const std::string bytes = to_utf8(text);
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return;
        done += size_t(n);
    }
}

void write_stream(FILE* stream, const std::string& oem_text)
{
    std::fputs(oem_text.c_str(), stream);
    std::fflush(stream);
}

}  // namespace

const console_state& console_get_state() { return state(); }

void console_capture_state()
{
    const bool program = state().console_program;
    state() = capture();
    state().console_program = program;
}

void console_set_program(bool console_program) { state().console_program = console_program; }

bool console_attached() { return state().console_program; }

void console_write(const std::string& text) { console_write_w(to_wide(text)); }

void console_write_w(std::u16string_view text) { write_console(STDOUT_FILENO, text); }

void stdout_write(const std::string& text)
{
    if (state().stdout_redirected)
        write_stream(stdout, ansi_to_oem(text));
    else
        console_write(text);
}

void stdout_write_w(std::u16string_view text)
{
    if (state().stdout_redirected)
        write_stream(stdout, wstring_to_oem(std::u16string(text)));
    else
        console_write_w(text);
}

// Standard error on a terminal is written through its own handle, so that
// its text is not lost while standard output is redirected.
void stderr_write(const std::string& text)
{
    if (state().stderr_redirected)
        write_stream(stderr, ansi_to_oem(text));
    else
        write_console(STDERR_FILENO, to_wide(text));
}

void stderr_write_w(std::u16string_view text)
{
    if (state().stderr_redirected)
        write_stream(stderr, wstring_to_oem(std::u16string(text)));
    else
        write_console(STDERR_FILENO, text);
}

}  // namespace cl
