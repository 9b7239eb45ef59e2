// setup_start.h: setup's entry: the version gate, the remote-delete copy,
// settings, crash handling, the log and its header, the check of its own
// file name, then the command line.
#pragma once

#include <cstdint>
#include <string>

namespace setup {

// What the crash handler's dump callback adds to a dump: the settings'
// texts and the wizard's, when there is one.
struct setup_dump_data {
    struct install_settings* settings = nullptr;
    void* wizard_data = nullptr;
};
setup_dump_data& dump_data();
void add_setup_data_to_dump(void* data);

// The system block of the log header.
std::u16string log_system_info();

// WinMain: the narrow command line is the text after the program name.
int setup_main(const char* command_line);

}  // namespace setup
