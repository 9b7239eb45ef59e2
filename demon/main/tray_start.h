// tray_start.h: the tray program's start-up and command line: the one-shot
// options that forward a request to the running instance, the driver
// install through velkond, the single-instance rule, the steps of the
// running instance in their order, its shutdown, and the restart.
#pragma once

#include <string>

namespace demon {

class _speed_wnd;

// The program after its image initialisation: the narrow command line
// without the program name, and the show command. Returns the exit code.
int WinMain(const char* command_line, int show_command);

// Steps 3 to 7: the folders, global.ini, user_data.ini (copied from
// default_user_data.ini for a new user), the switches of global.ini, the
// branding file, install.ini and version.ini.
void open_settings();
// The start-up banner (three lines on the trace list).
void log_startup_banner();
// True when another instance holds "Global\Korvalune loaded".
bool acquire_single_instance_mutex();
// Ends the running instance (WM_CLOSE to "KORVALUNE CLASS"); the post's result.
bool exit_program();
// The main menu's exit: no restart, then exit_program.
void menu_exit();
// The running instance's shutdown, in its fixed order (the main window's
// end-of-loop operation).
void shutdown_instance(_speed_wnd& main_window);

// The caller value passed to velkond's install exports.
inline constexpr uint64_t caller_value = 0x4B4F52564C554E45;   // "KORVLUNE"

}  // namespace demon
