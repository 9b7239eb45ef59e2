// close_programs.cpp: programs closed by their window class, ended by force
// or by install.ini's list, and started directly or through the desktop
// shell. Waits read the platform clock and poll every 10 ms: another
// process's window tells nothing when it goes.
#include "installer/tasks/close_programs.h"

#include <vector>

#include "common/dll/dll_cache.h"
#include "common/errtext/error_text.h"
#include "common/file/files.h"
#include "common/format/format.h"
#include "common/format/tformat.h"
#include "common/ini/ini_file.h"
#include "common/lang/ml.h"
#include "common/trace/tracer.h"
#include "demon/system/process_helpers.h"
#include "installer/main/breadcrumbs.h"
#include "installer/main/install_settings.h"
#include "installer/tasks/file_utils.h"
#include "installer/tasks/system_texts.h"
#include "platform/com/com.h"
#include "platform/gui/dialog.h"
#include "platform/gui/window_remote.h"
#include "platform/gui/window_system.h"
#include "platform/win32/process/process.h"
#include "platform/win32/sync/event.h"
#include "platform/win32/sync/time.h"
#include "platform/win32/sync/wait.h"
#include "platform/win32/sync/win_error.h"
#include "platform/win32/sysinfo/psapi.h"

namespace setup {

namespace {

// Closes, ends and starts programs for the installer. Closing finds a window by class, asks it to
// close, then waits for its process and for the program file to become writable, so that the file
// can be replaced; ending skips the request and terminates the process. Both read the program's
// path while the process still runs, since it cannot be had afterwards. Starting tries the desktop
// shell first and falls back to a direct CreateProcess, with the reason written to the trace.
// Section lines of install.ini supply the classes to warn about and the programs to end on
// uninstall.
constexpr uint32_t poll_ms = 10;
constexpr uint32_t max_class_name = 256;
constexpr uint32_t max_module_path = 260;
constexpr uint32_t mb_ok = 0x0, mb_iconwarning = 0x30, mb_topmost = 0x00040000;
// A fixed pause for a terminated process whose program path is unknown, as there is then no file
// to test.
constexpr uint32_t terminate_settle_ms = 3000;
// The result of WaitForSingleObject when the wait itself fails, as distinct from a time-out; the
// reason is in the last error.
constexpr uint32_t wait_failed = 0xFFFFFFFF;

// The lines of an install.ini section split at their first "=" (a line
// without one is all left part), in file order.
std::vector<std::pair<std::u16string, std::u16string>> install_ini_pairs(std::u16string_view section)
{
    cl::ini_file ini;
    ini.set_file(install_ini_name, false);
    std::vector<std::u16string> lines;
    std::vector<std::pair<std::u16string, std::u16string>> out;
    if (!ini.get_section(section, lines, cl::ini_other_lines)) return out;
    for (const std::u16string& line : lines) {
        // Only the first "=" splits, so "A=b=c" gives "A" and "b=c".
        const size_t eq = line.find(u'=');
        if (eq == std::u16string::npos) out.emplace_back(line, u"");
        else out.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
    return out;
}

// The program file of the process, through the process-status functions;
// empty when either call fails.
std::u16string process_program_path(win::handle process)
{
    // The functions are looked up at run time, and a system without them gives an empty path
    // instead of a failed load of the installer.
    cl::dll_func enum_modules(u"PSAPI.DLL", "EnumProcessModules");
    cl::dll_func module_name(u"PSAPI.DLL", "GetModuleFileNameExW");
    if (!enum_modules || !module_name) return {};
    win::hmodule first = nullptr;
    uint32_t needed = 0;
    // There is room for one module handle only, which is enough: the first module listed is the
    // program itself. The call still succeeds when more exist and reports their size in needed.
    if (!enum_modules.as<win::enum_process_modules_fn>()(process, &first, sizeof first, &needed)) return {};
    char16_t path[max_module_path] = {};
    if (!module_name.as<win::get_module_file_name_ex_w_fn>()(process, first, path, max_module_path)) return {};
    return path;
}

// The folder of a program path: the part before its last backslash, unless
// that is the first character (none then).
std::u16string program_folder(std::u16string_view path)
{
    // "C:\Tools\a.exe" gives "C:\Tools", and a bare "a.exe" gives nothing.
    const size_t slash = path.rfind(u'\\');
    if (slash == std::u16string_view::npos || slash == 0) return {};
    return std::u16string(path.substr(0, slash));
}

// CreateProcess splits a command line at blanks, so "C:\My Tools\a.exe" needs quotes to remain one
// argument. A path without a blank stays as it is.
std::u16string quoted_if_blank(std::u16string_view path)
{
    if (path.find(u' ') == std::u16string_view::npos) return std::u16string(path);
    return u"\"" + std::u16string(path) + u"\"";
}

// Every ms since start; the tick count is the platform's clock.
uint64_t elapsed_since(uint64_t start) { return win::get_tick_count64() - start; }

// The null title matches any title, so this yields one top-level window of the class, or null when
// there is none.
gui::hwnd find_class(const std::u16string& class_name) { return gui::find_window_w(class_name.c_str(), nullptr); }

// One window closed as close_process_by_wndclass describes; false on a
// time-out of the window itself.
enum class close_step { closed, timed_out };

// Works through three stages under one deadline: window, process, program file. A window that
// stays or a file that stays unwritable gives timed_out. A process wait that times out or fails
// gives closed and skips the file test, as does a process that could not be opened. Every way out
// after the open closes the process handle once.
close_step close_one_window(gui::hwnd window, const std::u16string& class_name, uint32_t timeout_ms, bool copy_test)
{
    uint32_t pid = 0;
    gui::get_window_thread_process_id(window, &pid);
    win::handle process = nullptr;
    std::u16string program;
    if (pid) {
        // Opened before the close request, because the handle keeps the process waitable even
        // after it ends. Synchronize is for the wait, the other two rights are for reading the
        // program path.
        process = win::open_process(win::synchronize | win::process_query_information | win::process_vm_read, false,
                                    pid);
        if (!process) {
            // The error is fetched before anything else runs, since later calls may replace it.
            // Without a handle the window is still asked to close.
            const uint32_t e = win::get_last_error();
            cl::trace_format(&cl::msg_tracer,
                             "Error %? opening a handle to query information about the process with the window of "
                             "class %?: %?\n",
                             e, class_name, cl::system_error_text(e));
        } else {
            program = process_program_path(process);
        }
    }
    const uint64_t start = win::get_tick_count64();
    for (;;) {
        // Posting does not wait for the window, so a hung program cannot block setup here. The
        // request is repeated each round, and goes out at least once even with a timeout of 0.
        gui::post_message_w(window, gui::wm_close, 0, 0);
        // No window and a different window of the class both count as gone;
        // close_process_by_wndclass then searches again and takes the next one.
        if (find_class(class_name) != window) break;
        if (elapsed_since(start) >= timeout_ms) {
            if (process) win::close_handle(process);
            cl::trace_format(&cl::msg_tracer, "Timed out waiting for window of class %? to close.\n", class_name);
            return close_step::timed_out;
        }
        win::sleep(poll_ms);
    }
    cl::trace_format(&cl::msg_tracer, "Window of class %? has been closed.\n", class_name);
    if (!process) return close_step::closed;
    const uint64_t used = elapsed_since(start);
    // The process gets what the window left over: with 5000 ms allowed and 1200 used, 3800 remain.
    // The comparison keeps the unsigned subtraction from wrapping round, and a wait of 0 still
    // tests the state once.
    const uint32_t left = used >= timeout_ms ? 0 : uint32_t(timeout_ms - used);
    const uint32_t waited = win::wait_for_single_object(process, left);
    if (waited == win::wait_timeout) {
        cl::trace_format(&cl::msg_tracer,
                         "Timed out waiting for handle of process with window of class %? to signal.\n", class_name);
        win::close_handle(process);
        return close_step::closed;
    }
    if (waited == wait_failed) {
        const uint32_t e = win::get_last_error();
        cl::trace_format(&cl::msg_tracer, "Error %? waiting for handle of process with window of class %? to signal: %?\n",
                         e, class_name, cl::system_error_text(e));
        win::close_handle(process);
        return close_step::closed;
    }
    win::close_handle(process);
    // Without a path there is no file to test, and the ended process has to do.
    if (program.empty()) return close_step::closed;
    for (;;) {
        // A process can be gone while its file is still held for a moment. The file is tried
        // before the clock is read, so it gets one test even when the deadline has already passed.
        const bool writable = copy_test ? cl::recreate_file_via_temp(program, 0) : file_can_be_written(program);
        if (writable) {
            cl::trace_format(&cl::msg_tracer, "File %? is writable.\n", program);
            return close_step::closed;
        }
        if (elapsed_since(start) >= timeout_ms) {
            cl::trace_format(&cl::msg_tracer, "Timed out waiting for file %? to be writable.\n", program);
            return close_step::timed_out;
        }
        win::sleep(poll_ms);
    }
}

}  // namespace

void warn_by_window_class(window_class_warnings& list)
{
    // Adds to whatever the caller's list holds; for a repeated class the later line wins.
    for (auto& [cls, name] : install_ini_pairs(u"warn_by_window_class")) list[cls] = name;
}

// Called by enum_windows for each top-level window, with l carrying the set to fill. Returning
// false stops the enumeration, so a window whose class name cannot be read is passed over with
// true. The set keeps a class once however many windows it has.
bool close_warning_enum_proc(gui::hwnd window, gui::lparam l)
{
    auto* classes = reinterpret_cast<std::set<std::u16string>*>(l);
    if (!classes) return false;
    char16_t name[max_class_name] = {};
    if (gui::get_class_name_w(window, name, max_class_name)) classes->insert(name);
    return true;
}

void close_application_warning(gui::hwnd owner, const window_class_warnings& list)
{
    crash_mark_func("close_application_warning");
    if (list.empty()) return;
    std::set<std::u16string> open_classes;
    // One pass collects the open classes, and the list is then matched against them, so one box
    // names all the programs concerned.
    gui::enum_windows(close_warning_enum_proc, reinterpret_cast<gui::lparam>(&open_classes));
    std::u16string message = cl::ml.get("wrn_close_application") + u"\n\n";
    bool any = false;
    for (const auto& [cls, name] : list) {
        if (!open_classes.count(cls)) continue;
        message += name + u"\n";
        any = true;
    }
    if (!any) return;
    char16_t title[max_class_name] = {};
    // Without an owner the title stays empty.
    if (owner) gui::get_window_text_w(owner, title, max_class_name);
    // The box has just an OK button and blocks until it is pressed. It informs the user, and
    // nothing is closed here.
    gui::message_box_w(owner, message.c_str(), title, mb_ok | mb_iconwarning | mb_topmost);
}

// Repeats until no window of the class is left, which is the only way to true. Each window starts
// its own timeout_ms, so three windows with 5000 ms may take about 15 seconds in all. The first
// time-out ends the loop with false.
bool close_process_by_wndclass(std::u16string_view class_name, uint32_t timeout_ms, bool copy_test)
{
    const std::u16string cls(class_name);
    cl::trace_format(&cl::msg_tracer,
                     "Closing process with window of class %? and waiting until its executable is writable.\n", cls);
    bool seen = false;
    for (;;) {
        const gui::hwnd window = find_class(cls);
        if (!window) {
            // The message is meant for a class that had no window from the start, not for the last
            // round after windows were closed.
            if (!seen)
                cl::trace_format(&cl::msg_tracer, "No window of class %? found. Assuming process is not running.\n",
                                 cls);
            return true;
        }
        seen = true;
        if (close_one_window(window, cls, timeout_ms, copy_test) == close_step::timed_out) return false;
    }
}

// Ends the process of one window, the first found. No window counts as success; a process that
// cannot be identified, opened or terminated gives false.
bool terminate_process_by_wndclass(std::u16string_view class_name, uint32_t timeout_ms)
{
    crash_mark_func("terminate_process_by_wndclass");
    const gui::hwnd window = find_class(std::u16string(class_name));
    if (!window) return true;
    uint32_t pid = 0;
    gui::get_window_thread_process_id(window, &pid);
    if (!pid) return false;
    win::handle process =
        win::open_process(win::process_terminate | win::process_query_information | win::process_vm_read, false, pid);
    if (!process) return false;
    // Must come before the termination, since the modules of an ended process can no longer be
    // listed.
    const std::u16string program = process_program_path(process);
    const bool ended = win::terminate_process(process, 0);
    win::close_handle(process);
    if (!ended) return false;
    // Termination may return before the process has let go of its file, hence the wait with
    // timeout_ms as its limit. Its outcome does not change the result, which says only that the
    // process was ended.
    if (!program.empty()) cl::recreate_file_via_temp(program, timeout_ms);
    else win::sleep(terminate_settle_ms);
    return true;
}

void terminate_processes_on_uninstall()
{
    crash_mark_func("terminate_processes_on_uninstall");
    for (const auto& [program, text] : install_ini_pairs(u"kill_on_uninstall")) {
        // Each pair is first closed and then terminated, so a program has its chance to end in an
        // orderly way before force is used.
        demon::close_processes_with_arg(program, text);
        demon::terminate_processes_with_arg(program, text);
    }
}

// Returns true once the process is started. A wait_ms of 0 does not wait at all; otherwise the
// result is the same whether the program ended in time or still runs.
bool create_process(std::u16string_view path, std::u16string_view arguments, uint32_t wait_ms)
{
    crash_mark_func("create_process");
    std::u16string line = quoted_if_blank(path);
    if (!arguments.empty()) line += u" " + std::u16string(arguments);
    const std::u16string dir = program_folder(path);
    cl::trace_format(&cl::msg_tracer, "Calling %?\n", line);
    // Flushed before the start, so that the log already names the command should the start go
    // wrong.
    cl::tracer_flush(&cl::msg_tracer);
    const std::u16string program(path);
    win::startupinfo_w startup;
    win::process_information info;
    // CreateProcessW may write into the command line, so line is a modifiable string of its own.
    // Without a folder in the path, null lets the program inherit setup's current folder.
    if (!win::create_process_w(program.c_str(), line.data(), nullptr, nullptr, false, win::create_no_window, nullptr,
                               dir.empty() ? nullptr : dir.c_str(), &startup, &info)) {
        cl::trace_format(&cl::msg_tracer, "CreateProcess failed: %?\n", cl::system_error_text(win::get_last_error()));
        return false;
    }
    // Closing these handles does not end the program; it only gives up setup's references to it.
    // The process handle is kept until the wait is over.
    win::close_handle(info.thread);
    if (wait_ms) win::wait_for_single_object(info.process, wait_ms);
    win::close_handle(info.process);
    return true;
}

// Starts the daemon named in the settings from dir, without waiting for it. On failure user_text
// holds a message for the user, while the trace gets the system's own error text; on success it is
// empty.
bool start_daemon(std::u16string_view dir, std::u16string& user_text)
{
    crash_mark_func("start_daemon");
    user_text.clear();
    std::u16string folder(dir);
    // Adds the backslash only where it is missing, so "C:\App" and "C:\App\" lead to the same
    // program path.
    if (folder.empty() || folder.back() != u'\\') folder += u'\\';
    const std::u16string program = folder + settings().daemon;
    std::u16string line = quoted_if_blank(program);
    cl::trace_format(&cl::msg_tracer, "Calling %?\n", line);
    cl::tracer_flush(&cl::msg_tracer);
    win::startupinfo_w startup;
    win::process_information info;
    const std::u16string working(dir);
    if (!win::create_process_w(program.c_str(), line.data(), nullptr, nullptr, false, 0, nullptr, working.c_str(),
                               &startup, &info)) {
        const uint32_t e = win::get_last_error();
        cl::trace_format(&cl::msg_tracer, "CreateProcess failed: %?\n", cl::system_error_text(e));
        user_text = cl::format(cl::ml.get("err_create_process").c_str(), program, last_error_text(e));
        return false;
    }
    win::close_handle(info.thread);
    win::close_handle(info.process);
    return true;
}

namespace {

// COM on the calling thread for the duration of one start.
struct com_scope {
    com_scope() { com::co_initialize_ex(nullptr, com::coinit_apartmentthreaded); }
    ~com_scope() { com::co_uninitialize(); }
};

// The desktop's shell-windows object (CLSID_ShellWindows, IID_IShellWindows).
constexpr com::guid clsid_shell_windows = {0x9BA05972, 0xF6A8, 0x11CF, {0xA4, 0x42, 0x00, 0xA0, 0xC9, 0x0A, 0x8F, 0x39}};
constexpr com::guid iid_ishell_windows = {0x85CB6900, 0x4D95, 0x11CF, {0x96, 0x0C, 0x00, 0x80, 0xC7, 0xF4, 0xEE, 0x85}};

}  // namespace

bool execute_in_explorer(std::u16string_view path, std::u16string_view arguments, std::u16string& error)
{
    // The shell's objects live in the desktop user's shell process; the
    // class is registered only where a desktop stands behind setup.
    void* shell_windows = nullptr;
    const com::hresult hr =
        com::co_create_instance(clsid_shell_windows, nullptr, com::clsctx_local_server, iid_ishell_windows, &shell_windows);
    if (hr < 0 || !shell_windows) {
        error = u"execute_in_explorer error getting shell view for desktop: " + cl::hresult_text(uint32_t(hr));
        return false;
    }
    static_cast<com::iunknown*>(shell_windows)->release();
    error = cl::format(u"execute_in_explorer error executing %? %?: %?", std::u16string(path), std::u16string(arguments),
                       cl::hresult_text(uint32_t(com::e_notimpl)));
    return false;
}

// A failed start through the shell is no error for the user: its text goes to the trace, and the
// result and user_text then come from start_daemon.
bool execute_daemon(std::u16string_view dir, std::u16string& user_text)
{
    crash_mark_func("execute_daemon");
    com_scope com;
    std::u16string folder(dir);
    if (folder.empty() || folder.back() != u'\\') folder += u'\\';
    std::u16string error;
    if (execute_in_explorer(folder + settings().daemon, u"", error)) return true;
    cl::trace_write_w(&cl::msg_tracer, error + u"\n");
    error.clear();
    return start_daemon(dir, user_text);
}

bool execute_process(std::u16string_view path)
{
    crash_mark_func("execute_process");
    // Declared first so that COM is ready before the shell object is requested and is given up
    // only on return.
    com_scope com;
    std::u16string error;
    if (execute_in_explorer(path, u"", error)) return true;
    cl::trace_write_w(&cl::msg_tracer, error + u"\n");
    // The fallback passes a wait of 0, so the caller gets control back as soon as the program is
    // started.
    return create_process(path, u"", 0);
}

}  // namespace setup
