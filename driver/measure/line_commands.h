// line_commands.h: the text commands of a port's line parameters and the
// round-trip history columns they show.
#pragma once

#include <cstdint>
#include <string>

namespace cl {
class tracer;
}
class stat_keeper;

// passed_on when the command word is not a line command; "help" writes the
// line commands' block and passes on.
bool line_commands(stat_keeper& keeper, const char16_t* text, cl::tracer* out);
// One column of the round-trip history (0 strong, 1 weak round-trip ms, 2
// send load, 3 receive load): 287 values, newest first, comma-separated.
std::string rtt_history_column(stat_keeper& keeper, uint32_t column);
