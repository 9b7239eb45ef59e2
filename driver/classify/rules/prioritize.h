// prioritize.h: the prioritize command: live connections into another class
// (or back) by endpoints, protocol, program or both, kept as temporary
// priority entries for connections to come; "show" and "clear".
#pragma once

#include "driver/classify/rules/limit_set.h"

// text: what follows the command word ("prio", "prioritize", "prioritise").
void prioritize_command(limit_set& set, const char16_t* text, cl::tracer* out);
