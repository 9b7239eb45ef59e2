// shell_execute.cpp: the recorded shell verbs, "open" (also of an HTML
// application page) handed to the desktop's own opener on X11, and
// elevation that a superuser's process does not need.
#include "platform/shell/shell_execute.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "platform/gui/display.h"
#include "platform/machine/path_map.h"
#include "platform/machine/root.h"
#include "platform/machine/text.h"
#include "platform/win32/process/process.h"
#include "platform/win32/sync/win_error.h"

namespace win {
namespace {

std::string narrow(const char16_t* text)
{
    std::string out;
    if (text) machine::to_utf8(std::u16string_view(text), out);
    return out;
}

bool is_verb(const char16_t* verb, std::u16string_view name)
{
    return verb && machine::names_equal(verb, name);
}

uint32_t configured_answer()
{
    std::ifstream given(machine::root_path() / "shell_execute_answer");
    uint32_t value = 0;
    return given >> value ? value : 0;
}

void record(const shellexecuteinfo_w& info, uint32_t answer, uint32_t pid)
{
    std::string line = "verb " + narrow(info.verb) + " file " + narrow(info.file) + " parameters " +
                       narrow(info.parameters) + " directory " + narrow(info.directory) + " show " +
                       std::to_string(info.show) + " answer " + std::to_string(answer);
    if (pid) line += " pid " + std::to_string(pid);
    line += "\n";
    std::ofstream log(machine::root_path() / "shell_execute.log", std::ios::app | std::ios::binary);
    log.write(line.data(), std::streamsize(line.size()));
}

// ShellExecuteW's short form of an error: 2 file not found, 31 no program
// associated (ERROR_NO_ASSOCIATION), 5 for the others.
uintptr_t short_error(uint32_t error)
{
    if (error == error_file_not_found) return 2;
    return error == 1155 ? 31 : 5;
}

// The superuser's "runas": the program starts as it is, with its parameters.
bool start_directly(shellexecuteinfo_w& info)
{
    std::u16string line = info.file;
    if (line.size() < 2 || line.front() != u'"' || line.back() != u'"') line = u"\"" + line + u"\"";
    if (info.parameters && *info.parameters) line += u" " + std::u16string(info.parameters);
    startupinfo_w startup;
    startup.flags = startf_useshowwindow;
    startup.show_window = uint16_t(info.show);
    process_information pi;
    const bool ok = create_process_w(nullptr, line.c_str(), nullptr, nullptr, false, 0, nullptr, info.directory,
                                     &startup, &pi);
    const uint32_t error = ok ? 0 : get_last_error();
    record(info, error, ok ? pi.process_id : 0);
    if (!ok) {
        info.instance_app = reinterpret_cast<void*>(uintptr_t(error == error_file_not_found ? 2 : 5));
        set_last_error(error);
        return false;
    }
    close_handle(pi.thread);
    if (info.mask & see_mask_nocloseprocess) info.process = pi.process;
    else close_handle(pi.process);
    info.instance_app = reinterpret_cast<void*>(uintptr_t(42));
    set_last_error(error_success);
    return true;
}

bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (char(text[i] | 0x20) != prefix[i]) return false;
    return true;
}

// The page that the HTML application host mshta.exe is asked to run: its
// first parameter, without the quotes around it; empty for another program.
std::u16string hta_page_of(const shellexecuteinfo_w& info)
{
    const std::u16string_view file(info.file);
    const size_t slash = file.find_last_of(u"\\/");
    if (!machine::names_equal(file.substr(slash == std::u16string_view::npos ? 0 : slash + 1), u"mshta.exe") ||
        !info.parameters)
        return {};
    std::u16string_view page(info.parameters);
    while (!page.empty() && page.front() == u' ') page.remove_prefix(1);
    if (!page.empty() && page.front() == u'"') {
        page.remove_prefix(1);
        page = page.substr(0, page.find(u'"'));
    } else {
        page = page.substr(0, page.find(u' '));
    }
    return std::u16string(page);
}

// On a desktop (the X11 back end) "open" of a web address or of a file of
// the machine root goes to the user's own opener, xdg-open, as the desktop
// would open it; the desktop has no HTML application host, so a page given
// to mshta.exe goes to the opener as well. 1155 (no program associated)
// when there is no opener.
void open_on_desktop(const shellexecuteinfo_w& info, uint32_t& error)
{
    error = 0;
    if (info.verb && !is_verb(info.verb, u"open")) return;
    if (std::string_view(gui::display_backend_name()) != "x11") return;
    const std::u16string page = hta_page_of(info);
    const char16_t* file = page.empty() ? info.file : page.c_str();
    std::string target = narrow(file);
    if (!starts_with_ascii_nocase(target, "http://") && !starts_with_ascii_nocase(target, "https://")) {
        std::filesystem::path host;
        if (!nt::success(machine::map_path(file, host))) return;
        target = host.string();
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    char program[] = "xdg-open";
    char* argv[] = {program, target.data(), nullptr};
    pid_t pid = 0;
    const int failed = posix_spawnp(&pid, program, nullptr, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    if (failed) {
        error = 1155;
        return;
    }
    // The opener runs on by itself; a thread collects its end.
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
}

}  // namespace

bool shell_execute_ex_w(shellexecuteinfo_w* info)
{
    if (!info || info->size != sizeof(shellexecuteinfo_w) || !info->file) {
        set_last_error(error_invalid_parameter);
        return false;
    }
    info->process = nullptr;
    if (is_verb(info->verb, u"runas") && ::geteuid() == 0) return start_directly(*info);
    // Headless, or a verb the desktop does not open: the call is only
    // recorded and answered as the root says.
    uint32_t answer = configured_answer();
    if (answer == 0) open_on_desktop(*info, answer);
    record(*info, answer, 0);
    if (answer != 0) {
        info->instance_app = reinterpret_cast<void*>(uintptr_t(short_error(answer)));
        set_last_error(answer);
        return false;
    }
    info->instance_app = reinterpret_cast<void*>(uintptr_t(42));
    set_last_error(error_success);
    return true;
}

void* shell_execute_w(void* window, const char16_t* verb, const char16_t* file, const char16_t* parameters,
                      const char16_t* directory, int32_t show)
{
    shellexecuteinfo_w info;
    info.window = window;
    info.verb = verb;
    info.file = file;
    info.parameters = parameters;
    info.directory = directory;
    info.show = show;
    if (!shell_execute_ex_w(&info)) return info.instance_app ? info.instance_app : reinterpret_cast<void*>(uintptr_t(5));
    return info.instance_app;
}

}  // namespace win
