// install_state.h: what the install and uninstall flows share for the
// process: the installed folder that the uninstall read, and the setup
// mailslot's messages.
#pragma once

#include <string>

namespace velkond {

// The folder the uninstall removes from (with a trailing backslash), read
// from the product key at its start.
std::u16string& installed_dir();
// One message to setup, written whole without a terminator; lost when the
// mailslot is closed.
void send_setup_message(const std::string& message);

}  // namespace velkond
