// slot_neighbour.h: the traffic slots' command and help as the analysis
// commands call them; the slot table comes with the traffic slots and the
// command answers nothing until then.
#pragma once

namespace cl {
class tracer;
}

const char* slot_help();
void slot_command(const char16_t* args, cl::tracer* out);
