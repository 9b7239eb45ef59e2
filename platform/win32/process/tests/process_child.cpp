// process_child.cpp: the program the process tests start, told by its first
// word what to do: "exit N" ends through exit_process, "exitfault N" too but
// faults in the work that runs at the exit, "return N" returns from main,
// "cmdline" writes its command line and folder to C:\out.txt,
// "wait" blocks until it is ended, "crash" aborts, "ownname" removes its
// program file and writes the name it still has to C:\out.txt, "talk" reads a line from
// its standard input and writes it back on its standard output, and a line
// on its standard error.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/machine/text.h"
#include "platform/win32/file/file.h"
#include "platform/win32/file/folders.h"
#include "platform/win32/process/process.h"
#include "platform/win32/sync/event.h"
#include "platform/win32/sync/win_error.h"

namespace {

// C:\out.txt with the text; the exit code.
int write_out(const std::string& text)
{
    win::handle h = win::create_file_w(u"C:\\out.txt", win::generic_write, 0, nullptr, win::create_always, 0, nullptr);
    uint32_t written = 0;
    win::write_file(h, text.data(), uint32_t(text.size()), &written, nullptr);
    win::close_handle(h);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string what = argc > 1 ? argv[1] : "";
    const uint32_t n = argc > 2 ? uint32_t(std::strtoul(argv[2], nullptr, 0)) : 0;
    if (what == "exit") win::exit_process(n);
    if (what == "exitfault") {
        std::atexit([] {
            std::signal(SIGSEGV, SIG_DFL);
            std::raise(SIGSEGV);
        });
        win::exit_process(n);
    }
    if (what == "return") return int(n);
    if (what == "crash") std::abort();
    if (what == "setevent" && argc > 2) {
        // Opens the named event and sets it; the exit code tells how it went.
        std::u16string name;
        machine::to_utf16(argv[2], name);
        win::handle e = win::open_event(win::event_modify_state, false, name.c_str());
        if (!e) return 10;
        return win::set_event(e) ? 0 : 11;
    }
    if (what == "createevent" && argc > 2) {
        std::u16string name;
        machine::to_utf16(argv[2], name);
        win::handle e = win::create_event(nullptr, false, false, name.c_str());
        return e ? int(win::get_last_error()) : 12;
    }
    if (what == "talk") {
        std::string line;
        for (char c; ::read(0, &c, 1) == 1 && c != '\n';) line += c;
        const std::string out = "got [" + line + "]\n", err = "to error\n";
        (void)!::write(1, out.data(), out.size());
        (void)!::write(2, err.data(), err.size());
        return 0;
    }
    if (what == "wait") {
        for (;;) ::pause();
    }
    if (what == "ownname") {
        char link[4096];
        const ssize_t n = ::readlink("/proc/self/exe", link, sizeof link - 1);
        if (n <= 0 || ::unlink(std::string(link, size_t(n)).c_str()) != 0) return 20;
        char16_t name[win::max_path + 1] = {};
        const uint32_t length = win::get_module_file_name_w(nullptr, name, win::max_path + 1);
        std::string text;
        machine::to_utf8(std::u16string_view(name, length), text);
        return write_out(text);
    }
    if (what == "cmdline") {
        std::string text;
        machine::to_utf8(win::get_command_line_w(), text);
        text += "\n" + std::filesystem::current_path().filename().string() + "\n";
        return write_out(text);
    }
    return 99;
}
