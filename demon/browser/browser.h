// browser.h: opening addresses in the user's default browser through a
// one-shot scheduled task (so the browser runs as the logged-on user, not
// as our child), with the shell's "open" (common/shell) as the fallback.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gui/window_types.h"

namespace demon {

inline constexpr std::u16string_view browser_task_name = u"Open Browser";
inline constexpr std::u16string_view browser_task_folder = u"Tumo\\Registration Tasks";
inline constexpr std::u16string_view browser_task_author = u"Tumo";
inline constexpr std::u16string_view browser_task_description = u"Opens a browser window when the task is registered.";
// How long open_browser waits for the browser's process and then for its
// new window.
inline constexpr uint32_t browser_wait_ms = 5000;

// The browser's program path taken from its open command: the text between
// the first pair of double quotes when it begins with one (the rest when
// there is no second), else the text before the first blank.
std::u16string browser_path_of_command(std::u16string_view command);
// The default browser's program path for http addresses; empty when the
// user has no choice or its class has no open command.
std::u16string default_browser_command();

// A browser recognised in its lower-cased program path (first match of the
// table wins): its kind (0 for an unknown one), the process waited for and
// the argument text ending with the quoted address.
struct browser_launch {
    int kind = 0;
    std::u16string process_name;
    std::u16string arguments;
};
browser_launch classify_browser(std::u16string_view lower_path, std::u16string_view url, bool new_window);

// The main process of a running program of that file name (ASCII case
// ignored): one started by the task engine wins, else the root of a tree of
// such processes; 0 when none runs.
uint32_t running_under_task_host(std::u16string_view exe_name);
// The process's visible top-level windows without owner, in enumeration
// order.
std::vector<gui::hwnd> visible_windows_of_process(uint32_t pid);

// The registration-triggered task that runs the program with the
// arguments as the interactive user; the path is quoted when it holds a
// blank or tab. True on success.
bool register_browser_task(std::u16string_view name, std::u16string_view folder, std::u16string_view author,
                           std::u16string_view description, std::u16string_view program, std::u16string_view arguments);
// Deletes the task, then its folder and each parent folder while they are
// empty; true when the task is gone, also when a folder still holds others.
bool delete_browser_task(std::u16string_view name, std::u16string_view folder);

// Opens the address in the default browser; false only when the shell's
// fallback failed.
bool open_browser(std::u16string_view url, bool new_window = false);

}  // namespace demon
