// line_medium.h: the line type (medium) of a port and its traffic counting
// method: names, the words a user may type, the method and averaging time a
// medium selects, method and regulator-kind switches, the "medium" command.
#pragma once

#include <cstdint>

namespace cl {
class tracer;
}
class stat_keeper;
struct ts_info;

inline constexpr int32_t medium_count = 13;   // media 0..12

// "adaptive" .. "vdsl", "?" for others.
const char* medium_name(int32_t medium);
// One medium word at the cursor (up to the next blank); true and the
// cursor past the word when it names a medium.
bool medium_parse(const char16_t*& cursor, int32_t& medium);
// The counting method and avg_time of the keeper's medium.
void medium_select_method(stat_keeper& keeper);
// Changes the counting method, re-expressing the stored rates; reason: 1 a
// long packet, 2 the load's detection, 3 medium or variable, 4 migration.
bool method_switch(stat_keeper& keeper, uint32_t method, uint32_t value, uint32_t reason,
                   const ts_info* packet = nullptr);
// Changes the regulator kind (2 or 3; others are ignored).
bool regulator_switch(stat_keeper& keeper, uint32_t kind, bool save, const char* reason);
// The "medium" command; rest: the text after the command word.
void medium_command(stat_keeper& keeper, const char16_t* rest, cl::tracer* out);

extern const char* const medium_help;
extern const char* const method_help;
