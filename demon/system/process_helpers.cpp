// process_helpers.cpp: program starts, environment expansion, privileges
// of the process token and the process list.
#include "demon/system/process_helpers.h"

#include <algorithm>
#include <vector>

#include "common/format/tformat.h"
#include "common/security/admin.h"
#include "common/text/convert.h"
#include "demon/system/text_helpers.h"
#include "platform/gui/window_remote.h"
#include "platform/gui/window_system.h"
#include "platform/shell/shell_execute.h"
#include "platform/win32/crash/minidump.h"
#include "platform/win32/process/environment.h"
#include "platform/win32/process/process.h"
#include "platform/win32/security/token.h"
#include "platform/win32/sync/event.h"
#include "platform/win32/sync/wait.h"
#include "platform/win32/sync/win_error.h"
#include "platform/win32/sysinfo/process_snapshot.h"
#include "platform/win32/sysinfo/system_sources.h"

namespace demon {

// Starts programs, finds running ones and closes or ends them, and sets the token privileges this
// needs. A start goes through CreateProcess, or through the shell's runas verb when elevation is
// wanted and the caller is not an administrator. process_list::read takes a snapshot and fetches
// the command lines, matching_processes filters that list, and the closing and terminating
// functions then act on the result by process id. Handles opened here are also closed here, except
// a process handle that the caller of start_process asked for.
bool adjust_token_privilege(win::handle token, std::u16string_view name, bool enable)
{
    const std::u16string text(name);
    auto trace_failure = [&](const char* function) {
        cl::trace_format(&cl::error_tracer, "Error %u calling %? while setting privilege %? to '%?'.\n",
                         win::get_last_error(), function, text, enable ? 1 : 0);
        return false;
    };
    win::token_privileges state;
    state.count = 1;
    if (!win::lookup_privilege_value_w(nullptr, text.c_str(), &state.privileges[0].id))
        return trace_failure("LookupPrivilegeValueW");
    state.privileges[0].attributes = enable ? win::se_privilege_enabled : 0;
    if (!win::adjust_token_privileges(token, false, &state, sizeof state, nullptr, nullptr))
        return trace_failure("AdjustTokenPrivileges");
    // AdjustTokenPrivileges reports success even when the token lacks the privilege, and only the
    // last error tells the difference, so no other call may come between the two.
    return win::get_last_error() != win::error_not_all_assigned;
}

bool set_process_privilege(win::handle process, std::u16string_view name, bool enable)
{
    win::handle token = nullptr;
    if (!win::open_process_token(process, win::token_adjust_privileges | win::token_query, &token)) {
        cl::trace_format(&cl::error_tracer, "Error %u opening process token in set_process_privilege().\n",
                         win::get_last_error());
        return false;
    }
    const bool ok = adjust_token_privilege(token, name, enable);
    win::close_handle(token);
    return ok;
}

bool set_process_privilege(win::handle process, std::string_view name, bool enable)
{
    return set_process_privilege(process, cl::to_wide(cl::cp_acp, std::string(name)), enable);
}

namespace {

constexpr size_t expansion_buffer = 32768;   // characters

win::startupinfo_w startup_info(bool hidden)
{
    win::startupinfo_w startup;
    if (hidden) {
        // Windows ignores show_window unless this flag is set, so the two go together.
        startup.flags = win::startf_useshowwindow;
        startup.show_window = uint16_t(win::sw_hide);
    }
    return startup;
}

// The handle goes to the caller when asked for, else it is closed.
void hand_over(win::handle h, win::handle* process)
{
    if (process) *process = h;
    else if (h) win::close_handle(h);
}

}  // namespace

bool run_process(const std::u16string& command_line, const std::u16string& directory, bool wait, bool hidden)
{
    const win::startupinfo_w startup = startup_info(hidden);
    std::u16string line = command_line;   // the call may write into it
    win::process_information pi;
    // With no application name given, the program is taken from the start of the line, so a path
    // with spaces must already be quoted by the caller.
    if (!win::create_process_w(nullptr, line.data(), nullptr, nullptr, false, 0, nullptr,
                               directory.empty() ? nullptr : directory.c_str(), &startup, &pi))
        return false;
    win::close_handle(pi.thread);
    if (wait) win::wait_for_single_object(pi.process, win::infinite);
    win::close_handle(pi.process);
    return true;
}

bool start_process(const std::u16string& program, const std::u16string& parameters, const std::u16string& directory,
                   win::handle* process, bool elevate, bool wait, bool hidden, uint32_t* exit_code, uint32_t* pid)
{
    // The handle and the exit code get their failure values first, so the early returns leave them
    // defined; pid is written only after a successful start.
    if (process) *process = nullptr;
    if (exit_code) *exit_code = 0xFFFFFFFF;
    // An administrator's process passes its rights on to the child, so the shell is needed only
    // without them.
    if (!elevate || is_user_admin()) {
        std::u16string line = program;
        // Quoting comes before the parameters are added: C:\My Tools\a.exe with -x becomes "C:\My
        // Tools\a.exe" -x, and the space does not split the path.
        quote_w(line);
        line += u" " + parameters;
        const win::startupinfo_w startup = startup_info(hidden);
        win::process_information pi;
        if (!win::create_process_w(nullptr, line.data(), nullptr, nullptr, false, 0, nullptr, directory.c_str(),
                                   &startup, &pi)) {
            cl::trace_format(&cl::msg_tracer, "Error %? starting %? from %?\n", win::get_last_error(), line, directory);
            return false;
        }
        win::close_handle(pi.thread);
        if (wait) win::wait_for_single_object(pi.process, win::infinite);
        if (exit_code) win::get_exit_code_process(pi.process, exit_code);
        if (pid) *pid = pi.process_id;
        hand_over(pi.process, process);
        return true;
    }
    win::shellexecuteinfo_w info;
    // Without this mask the shell returns no process handle, and the wait, the exit code and the
    // hand-over below would have nothing to work on.
    info.mask = win::see_mask_nocloseprocess;
    info.verb = u"runas";
    info.file = program.c_str();
    info.parameters = parameters.c_str();
    info.directory = directory.c_str();
    info.show = hidden ? win::sw_hide : win::sw_shownormal;
    if (!win::shell_execute_ex_w(&info)) {
        cl::trace_format(&cl::msg_tracer, "Error %? starting \"%?\" %? from %?\n", win::get_last_error(), program,
                         parameters, directory);
        return false;
    }
    // The shell may start the program without handing out its process.
    if (wait && info.process) win::wait_for_single_object(info.process, win::infinite);
    if (exit_code && info.process) win::get_exit_code_process(info.process, exit_code);
    if (pid) *pid = 0xFFFFFFFF;
    hand_over(info.process, process);
    return true;
}

std::u16string expand_env_string(std::u16string_view text)
{
    std::vector<char16_t> buffer(expansion_buffer);
    const std::u16string source(text);
    // The count returned includes the closing null, so a count equal to the buffer size still
    // fits; a larger one is the size that would be needed.
    const uint32_t n = win::expand_environment_strings_w(source.c_str(), buffer.data(), uint32_t(buffer.size()));
    if (n == 0) return source;
    // A result beyond the buffer is not provided for: its text is not written.
    if (n > buffer.size()) return source;
    return std::u16string(buffer.data());
}

bool is_user_admin() { return cl::is_user_admin(); }

std::u16string read_process_command_line(uint32_t pid)
{
    std::u16string line;
    win::handle h = win::open_process(win::process_query_information | win::process_vm_read, false, pid);
    if (!h) return line;
    set_process_privilege(win::get_current_process(), std::u16string_view(u"SeDebugPrivilege"), true);
    if (!win::query_process_command_line(h, line)) line.clear();
    win::close_handle(h);
    return line;
}

bool process_list::read()
{
    clear();
    // Requested before the loop so that processes of other accounts can be opened for their
    // command lines; a refusal is ignored and the listing goes on.
    set_process_privilege(win::get_current_process(), std::u16string_view(u"SeDebugPrivilege"), true);
    win::handle snapshot = win::create_toolhelp32_snapshot(win::th32cs_snapprocess, 0);
    if (snapshot == win::invalid_handle_value) return false;
    win::process_entry32w entry{};
    // Process32FirstW fails unless the size is filled in beforehand.
    entry.size = sizeof entry;
    // A process whose command line cannot be read stays in the list with an empty one, so it can
    // still be matched by name when no text is asked for.
    for (bool more = win::process32_first_w(snapshot, &entry); more; more = win::process32_next_w(snapshot, &entry))
        push_back({entry.process_id, entry.parent_process_id, entry.exe_file, read_process_command_line(entry.process_id)});
    win::close_handle(snapshot);
    return true;
}

namespace {

constexpr uint32_t close_wait_ms = 10000;

char16_t lower_ascii(char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; }

bool same_name(std::u16string_view a, std::u16string_view b)
{
    // The length test comes first because std::equal would read past the end of a shorter b.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) { return lower_ascii(x) == lower_ascii(y); });
}

// The program file's name matches; a program that runs from a file without
// its ".exe" counts under the name with it, as it was started by that name.
bool program_matches(const process_entry& e, std::u16string_view program)
{
    return same_name(e.exe_name, program) || same_name(e.exe_name + u".exe", program);
}

// The processes of the program whose command line holds the text; false
// when the list cannot be read.
bool matching_processes(std::u16string_view program, std::u16string_view text, std::vector<process_entry>& out)
{
    process_list list;
    if (!list.read()) return false;
    // The calling process may match its own search, and ending it would cut the caller's loop
    // short, so it is left out.
    const uint32_t self = win::get_current_process_id();
    for (const process_entry& e : list)
        if (e.pid != self && program_matches(e, program) &&
            (text.empty() || e.command_line.find(text) != std::u16string::npos))
            out.push_back(e);
    return true;
}

// Passed by address through the enumeration's lparam; it can live on the caller's stack because
// EnumWindows returns only after its last callback.
struct close_target {
    uint32_t pid;
};

bool post_close_to_process_windows(gui::hwnd window, gui::lparam l)
{
    uint32_t pid = 0;
    gui::get_window_thread_process_id(window, &pid);
    if (pid == reinterpret_cast<const close_target*>(l)->pid) gui::post_message_w(window, gui::wm_close, 0, 0);
    // True keeps the enumeration going, since a process can own several top-level windows.
    return true;
}

}  // namespace

// Targets are handled one after another, each with its own wait, so three that ignore the message
// hold the caller for about 30 seconds. Nothing is ended by force: a program that stops to ask
// about unsaved work can outlast its wait and make the answer false.
bool close_processes_with_arg(std::u16string_view program, std::u16string_view text)
{
    std::vector<process_entry> targets;
    if (!matching_processes(program, text, targets)) return false;
    bool all_ended = true;
    for (const process_entry& e : targets) {
        // Opened before the messages go out: while the handle is held, Windows does not give the
        // id to another process, so the posting and the wait concern the same one.
        win::handle process = win::open_process(win::synchronize, false, e.pid);
        if (!process) continue;   // ended meanwhile
        close_target target{e.pid};
        gui::enum_windows(post_close_to_process_windows, reinterpret_cast<gui::lparam>(&target));
        if (win::wait_for_single_object(process, close_wait_ms) != win::wait_object_0) all_ended = false;
        win::close_handle(process);
    }
    return all_ended;
}

// Works on a list copied before the first process is ended, so those started meanwhile are not
// touched. One that cannot be opened or ended is traced and the loop goes on.
void terminate_processes_with_arg(std::u16string_view program, std::u16string_view text)
{
    std::vector<process_entry> targets;
    if (!matching_processes(program, text, targets)) return;
    for (const process_entry& e : targets) {
        win::handle process = win::open_process(win::process_terminate, false, e.pid);
        if (!process) {
            cl::trace_format(&cl::msg_tracer, "Failed to open process %? with termination access rights, error code %?.\n",
                             e.pid, win::get_last_error());
            continue;
        }
        // TerminateProcess only starts the ending and nothing here waits for it, so a process may
        // still exist when the function returns.
        if (win::terminate_process(process, 0))
            cl::trace_format(&cl::msg_tracer, "Process %? terminated.\n", e.pid);
        else
            cl::trace_format(&cl::msg_tracer, "Failed to terminate process %?, error code %?.\n", e.pid,
                             win::get_last_error());
        win::close_handle(process);
    }
}

}  // namespace demon
