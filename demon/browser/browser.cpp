// browser.cpp: the default browser from the user's http choice, the
// scheduled task that starts it, the wait for its new window, and the
// shell's "open" when any of that is impossible.
#include "demon/browser/browser.h"

#include "common/format/tformat.h"
#include "common/registry/winreg_key.h"
#include "common/shell/shell_open.h"
#include "common/strutil/edit.h"
#include "common/strutil/path.h"
#include "common/time/tick.h"
#include "common/trace/tracer.h"
#include "demon/system/process_helpers.h"
#include "platform/com/task_scheduler.h"
#include "platform/gui/window_remote.h"
#include "platform/gui/window_system.h"

namespace demon {
namespace {

// Finds the program registered for http addresses, recognises it by its path and has the Task
// Scheduler start it with the address. open_browser drives the steps: it classifies the path,
// notes the process's present windows, registers the task, then polls for the process and its new
// window. The windows must be noted before the registration, because registering is what starts
// the program and a new window could otherwise pass for an old one. The task helpers do not
// initialise COM themselves, so their caller must.
constexpr std::u16string_view user_choice_key =
    u"Software\\Microsoft\\Windows\\Shell\\Associations\\UrlAssociations\\http\\UserChoice";
// Pause between two looks in both waits; against a limit of 5000 ms that gives about 50 looks
// each.
constexpr uint32_t poll_ms = 100;

// Handles ASCII letters alone, so the result does not depend on the locale: u'A' (65) becomes 97,
// while an accented capital stays as it is.
char16_t lower_ascii(char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; }

std::u16string lower(std::u16string_view text)
{
    std::u16string out(text);
    for (char16_t& c : out) c = lower_ascii(c);
    return out;
}

// path_part must be lower case because it is searched in a lowered path. process_name may differ
// from it: the last row is recognised by one program but waited for under another's name.
struct known_browser {
    std::u16string_view path_part;
    int kind;
    std::u16string_view process_name;
    std::u16string_view new_window_args;
    std::u16string_view args;
};

// In the order the path is searched.
constexpr known_browser known_browsers[] = {
    {u"firefox.exe", 1, u"firefox.exe", u"-osint -new-window", u"-osint -url"},
    {u"iexplore.exe", 2, u"iexplore.exe", u"-new", u""},
    {u"chrome.exe", 3, u"chrome.exe", u"--new-window", u""},
    {u"launchwinapp.exe", 4, u"microsoftedgecp.exe", u"", u""},
};

// The service connected, with the root folder; false when any step fails.
bool open_task_root(com::task_service& service, com::task_folder& root)
{
    return com::succeeded(service.connect()) && com::succeeded(service.get_folder(u"\\", root));
}

bool contains(const std::vector<gui::hwnd>& list, gui::hwnd w)
{
    for (gui::hwnd x : list)
        if (x == w) return true;
    return false;
}

struct window_search {
    uint32_t pid;
    std::vector<gui::hwnd>* out;
};

// Callback of enum_windows; l carries the address of the caller's window_search. Returning true
// keeps the enumeration going, so one process can yield several windows.
bool collect_window(gui::hwnd window, gui::lparam l)
{
    window_search& s = *reinterpret_cast<window_search*>(l);
    uint32_t pid = 0;
    gui::get_window_thread_process_id(window, &pid);
    if (pid == s.pid && gui::is_window_visible(window) && !gui::get_parent(window)) s.out->push_back(window);
    return true;
}

// Waits for a window of the process that was not there before, brings it
// forward and removes the task; without one the task stays.
void wait_for_new_window(uint32_t pid, const std::vector<gui::hwnd>& old_windows)
{
    // Unsigned subtraction keeps the elapsed time right when the tick counter wraps: from
    // 0xFFFFFF00 to 0x00000100 is 0x200, or 512 ms.
    const uint32_t start = cl::get_tick_count();
    for (;;) {
        for (gui::hwnd w : visible_windows_of_process(pid)) {
            // When the process was not running before the registration the old list is empty, and
            // its first visible window counts as new.
            if (contains(old_windows, w)) continue;
            gui::set_foreground_window(w);
            // The result is not needed: a task left behind is replaced by the next registration
            // under the same name.
            delete_browser_task(browser_task_name, browser_task_folder);
            return;
        }
        cl::sleep_ms(poll_ms);
        // Same as elapsed >= 5000. The test follows the look and the sleep, so the windows are
        // examined at least once.
        if (cl::get_tick_count() - start > browser_wait_ms - 1) return;
    }
}

}  // namespace

std::u16string browser_path_of_command(std::u16string_view command)
{
    if (!command.empty() && command.front() == u'"') {
        // The search starts behind the opening quote. For "C:\a b\x.exe" %1 the second quote is at
        // index 13, and the 12 characters from index 1 are the path.
        const size_t end = command.find(u'"', 1);
        if (end == std::u16string_view::npos) return std::u16string(command);
        return std::u16string(command.substr(1, end - 1));
    }
    // Without a blank, find gives npos and substr keeps the whole text. A leading blank gives an
    // empty path, which open_browser treats as no browser.
    return std::u16string(command.substr(0, command.find(u' ')));
}

std::u16string default_browser_command()
{
    std::u16string progid, command;
    cl::winreg_key key;
    if (!cl::winreg_open(key, std::u16string(user_choice_key).c_str(), win::hkey_current_user, win::key_read))
        return {};
    if (!cl::winreg_query_string(key, u"Progid", progid) || progid.empty()) return {};
    // The Progid names a class, and the class holds the command line; either one missing ends in
    // an empty result.
    if (!cl::winreg_open(key, (progid + u"\\shell\\open\\command").c_str(), win::hkey_classes_root, win::key_read))
        return {};
    if (!cl::winreg_query_string(key, u"", command) || command.empty()) return {};
    return browser_path_of_command(command);
}

browser_launch classify_browser(std::u16string_view lower_path, std::u16string_view url, bool new_window)
{
    browser_launch out;
    std::u16string_view args;
    for (const known_browser& b : known_browsers) {
        // The whole path is searched, not just the file name, so c:\b\firefox.exe\chrome.exe is
        // taken as kind 1 by the earlier row.
        if (lower_path.find(b.path_part) == std::u16string_view::npos) continue;
        out.kind = b.kind;
        out.process_name = b.process_name;
        args = new_window ? b.new_window_args : b.args;
        break;
    }
    // For an unknown browser, or a row without arguments, the text begins with the blank: one
    // blank, then the quoted address.
    out.arguments = std::u16string(args) + u" \"" + std::u16string(url) + u"\"";
    return out;
}

uint32_t running_under_task_host(std::u16string_view exe_name)
{
    process_list list;
    if (!list.read()) return 0;
    const std::u16string name = lower(exe_name);
    uint32_t taskeng = 0;
    for (const process_entry& e : list)
        if (lower(e.exe_name) == u"taskeng.exe") {
            // The first task engine found is the one whose children are preferred below.
            taskeng = e.pid;
            break;
        }
    uint32_t candidate = 0;
    for (const process_entry& e : list) {
        if (lower(e.exe_name) != name) continue;
        if (e.parent_pid == taskeng) return e.pid;
        // A child of the present candidate does not replace it. With process 100 and its child
        // 120, the answer is 100 in either order: 120 is skipped after 100, and 100 replaces 120
        // if listed later.
        if (!(candidate && candidate == e.parent_pid)) candidate = e.pid;
    }
    return candidate;
}

std::vector<gui::hwnd> visible_windows_of_process(uint32_t pid)
{
    std::vector<gui::hwnd> out;
    window_search s{pid, &out};
    // The enumeration finishes before this call returns, so passing the address of a local is
    // valid.
    gui::enum_windows(collect_window, reinterpret_cast<gui::lparam>(&s));
    return out;
}

bool register_browser_task(std::u16string_view name, std::u16string_view folder, std::u16string_view author,
                           std::u16string_view description, std::u16string_view program, std::u16string_view arguments)
{
    com::task_service service;
    com::task_folder root, target;
    if (!open_task_root(service, root)) return false;
    if (folder.empty()) {
        target = root;
    } else {
        const com::hresult h = root.create_folder(folder, target);
        // The folder may remain from an earlier run; it is then opened instead of created.
        if (h == com::hr_already_exists) {
            if (com::failed(root.get_folder(folder, target))) return false;
        } else if (com::failed(h)) {
            return false;
        }
    }
    com::task_definition d;
    if (com::failed(service.new_task(d))) return false;
    d.author = author;
    d.description = description;
    d.logon_type = com::task_logon_interactive_token;
    d.start_when_available = true;
    d.multiple_instances = com::task_instances_parallel;
    // The scheduler's defaults would refuse to start the task, or would stop it, on a computer
    // running on batteries.
    d.disallow_start_if_on_batteries = false;
    d.stop_if_going_on_batteries = false;
    // Registering the task is itself the trigger, so no separate run call follows.
    d.triggers.push_back(com::task_trigger_registration);
    com::exec_action action;
    action.path = program;
    cl::quote_if_needed_w(action.path, u" \t");
    action.arguments = arguments;
    d.actions.push_back(std::move(action));
    // Failure is ignored, since usually no such task exists yet.
    target.delete_task(name);
    return com::succeeded(
        target.register_task_definition(name, d, com::task_create_or_update, com::task_logon_interactive_token, u""));
}

bool delete_browser_task(std::u16string_view name, std::u16string_view folder)
{
    com::task_service service;
    com::task_folder root, target;
    if (!open_task_root(service, root)) return false;
    if (!folder.empty() && com::failed(root.get_folder(folder, target))) return false;
    if (folder.empty()) target = root;
    const com::hresult h = target.delete_task(name);
    // A task that is already gone counts as deleted, so the folder clean-up below still runs. A
    // missing folder has already returned false above.
    if (com::failed(h) && h != com::hr_file_not_found) return false;
    // Goes from the innermost folder outwards: for A\B it deletes A\B, then A, and stops when no
    // parent is left.
    for (std::u16string path(folder); !path.empty();) {
        const com::hresult d = root.delete_folder(path);
        if (d == com::hr_dir_not_empty) return true;
        if (com::failed(d)) return false;
        std::u16string parent, last;
        cl::split_path(path, parent, last);
        path = cl::without_backslash(parent);
    }
    return true;
}

bool open_browser(std::u16string_view url, bool new_window)
{
    // The lowered path serves the table search and is also what the task starts; Windows ignores
    // case in file names.
    const std::u16string path = lower(default_browser_command());
    if (path.empty()) return cl::open_url(url, true);
    const browser_launch launch = classify_browser(path, url, new_window);
    uint32_t pid = 0;
    std::vector<gui::hwnd> old_windows;
    if (launch.kind != 0) {
        pid = running_under_task_host(launch.process_name);
        if (pid) old_windows = visible_windows_of_process(pid);
    }
    com::co_initialize_ex(nullptr, com::coinit_apartmentthreaded);
    bool result = true;
    if (!register_browser_task(browser_task_name, browser_task_folder, browser_task_author, browser_task_description,
                               path, launch.arguments)) {
        result = cl::open_url(url, true);
    } else if (launch.kind != 0) {
        // A browser that was not running yet is waited for first.
        const uint32_t start = cl::get_tick_count();
        // Skipped when the process was already running. This wait and the one for the window have
        // separate limits, so together they can block for about 10 seconds.
        while (!pid && cl::get_tick_count() - start < browser_wait_ms) {
            pid = running_under_task_host(launch.process_name);
            if (!pid) cl::sleep_ms(poll_ms);
        }
        // Running out of time does not change the result; true means that the task was registered.
        if (pid) wait_for_new_window(pid, old_windows);
    }
    com::co_uninitialize();
    return result;
}

}  // namespace demon
