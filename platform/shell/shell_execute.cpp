// shell_execute.cpp: the recorded shell verbs, and elevation that a
// superuser's process does not need.
#include "platform/shell/shell_execute.h"

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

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

}  // namespace

bool shell_execute_ex_w(shellexecuteinfo_w* info)
{
    if (!info || info->size != sizeof(shellexecuteinfo_w) || !info->file) {
        set_last_error(error_invalid_parameter);
        return false;
    }
    info->process = nullptr;
    if (is_verb(info->verb, u"runas") && ::geteuid() == 0) return start_directly(*info);
    const uint32_t answer = configured_answer();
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
