// console.cpp: console writers over the standard streams.
#include "common/table/console.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "common/text/convert.h"
#include "common/text/utf8.h"

namespace cl {

namespace {

// The code page the user asked for, as chcp would set it; one we do not
// know leaves UTF-8, which a terminal here shows as well.
uint32_t chosen_code_page()
{
    const char* asked = std::getenv("KORVALUNE_CONSOLE_CP");
    if (!asked)
        return cp_utf8;
    const std::string_view v(asked);
    if (v == "437") return cp_ibm_437;
    if (v == "1252") return cp_windows_1252;
    return cp_utf8;
}

console_state capture()
{
    console_state s;
    s.stdout_redirected = !::isatty(STDOUT_FILENO);
    s.stderr_redirected = !::isatty(STDERR_FILENO);
    s.output_code_page = chosen_code_page();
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

// The redirected path: the text in the output code page, through the C
// runtime's stream. The text ends at its first NUL, as fputs reads it.
void write_stream(FILE* stream, std::u16string_view text)
{
    text = text.substr(0, text.find(u'\0'));
    // Each through the conversion that both builds honour: the library's
    // own UTF-8, the OEM table, or the ANSI code page.
    std::string bytes;
    switch (state().output_code_page) {
    case cp_ibm_437: bytes = wstring_to_oem(std::u16string(text)); break;
    case cp_windows_1252: bytes = to_multibyte(std::u16string(text)); break;
    default: bytes = to_utf8(text); break;
    }
    std::fputs(bytes.c_str(), stream);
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
        write_stream(stdout, to_wide(text));
    else
        console_write(text);
}

void stdout_write_w(std::u16string_view text)
{
    if (state().stdout_redirected)
        write_stream(stdout, text);
    else
        console_write_w(text);
}

// Standard error on a terminal is written through its own handle, so that
// its text is not lost while standard output is redirected.
void stderr_write(const std::string& text)
{
    if (state().stderr_redirected)
        write_stream(stderr, to_wide(text));
    else
        write_console(STDERR_FILENO, to_wide(text));
}

void stderr_write_w(std::u16string_view text)
{
    if (state().stderr_redirected)
        write_stream(stderr, text);
    else
        write_console(STDERR_FILENO, text);
}

}  // namespace cl
