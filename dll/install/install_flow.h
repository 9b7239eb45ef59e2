// install_flow.h: the driver install and uninstall as the exports run them:
// the order of their steps, the install mutex, the setup mailslot's
// messages, the language texts and the caller's log file.
#pragma once

#include <string>

#include "dll/install/install_result.h"

namespace velkond {

install_result do_install_driver(const std::u16string& install_dir, const std::u16string& log_file);
install_result do_uninstall_driver(const std::u16string& log_file);

void load_setup_global_ini();
// The library's trace file becomes the log file for the rest of the process.
void setup_log_trace(const std::u16string& log_file);
bool load_languages(const std::u16string& install_dir);
bool driver_open_test();
// The installed driver file is older than version 5.02.
bool old_driver_installed();

}  // namespace velkond
