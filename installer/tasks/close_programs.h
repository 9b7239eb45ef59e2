// close_programs.h: closing the running programs before setup replaces
// their files (by the class of their main window, with a wait until the
// program file can be written, or by force), the warning about open
// applications, the processes install.ini lists for the uninstall, and
// starting programs directly or through the desktop shell.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "platform/gui/window_types.h"

namespace setup {

// Window class to the display name of the application owning such windows.
using window_class_warnings = std::map<std::u16string, std::u16string>;

// Fills the list from install.ini [warn_by_window_class] of the current
// folder; a later line for a class replaces the name.
void warn_by_window_class(window_class_warnings& list);
// Shows one box naming the listed applications that have a window open.
void close_application_warning(gui::hwnd owner, const window_class_warnings& list);
// Adds the window's class to the std::set<std::u16string> behind l.
bool close_warning_enum_proc(gui::hwnd window, gui::lparam l);

// Closes every window of the class by WM_CLOSE and waits for its process to
// end and its program file to become writable (with copy_test: copied to the
// temporary folder and back); false when a window outlived the time limit.
bool close_process_by_wndclass(std::u16string_view class_name, uint32_t timeout_ms, bool copy_test);
// Ends the process of the class's first window and waits until its program
// file can be replaced; false when the process cannot be opened or ended.
bool terminate_process_by_wndclass(std::u16string_view class_name, uint32_t timeout_ms);
// Asks the processes install.ini [kill_on_uninstall] lists to close, then
// ends those still running.
void terminate_processes_on_uninstall();

// Starts the program without a window, in its own folder, waiting up to
// wait_ms for it (0: not at all); true when it was created.
bool create_process(std::u16string_view path, std::u16string_view arguments, uint32_t wait_ms);
// Starts the tray program of the installation folder with setup's rights;
// on failure the user text names the program and the reason.
bool start_daemon(std::u16string_view dir, std::u16string& user_text);
// The tray program through the desktop shell, else directly.
bool execute_daemon(std::u16string_view dir, std::u16string& user_text);
bool execute_process(std::u16string_view path);
// Asks the desktop shell to start the program as the desktop's user; false
// with the error text when there is no shell to ask or it refused.
bool execute_in_explorer(std::u16string_view path, std::u16string_view arguments, std::u16string& error);

}  // namespace setup
