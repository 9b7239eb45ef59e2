// dump_command.h: the global command "dump": the packet dump switches, the
// state reply and their save to global.ini.
#pragma once

namespace cl {
class tracer;
}
class global_settings;

// Listings and switches of classification and analysis.
void dump_command(global_settings& settings, cl::tracer* out, const char16_t* cursor);
