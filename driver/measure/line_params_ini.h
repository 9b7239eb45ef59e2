// line_params_ini.h: the per-link line parameters in data.ini: the keeper's
// section named by the port's connection name, its load (with the
// migration of sections written by older drivers) and its save.
#pragma once

#include <cstdint>
#include <string_view>

class stat_keeper;

// Fills the keeper from its section; false (defaults chosen and traced)
// when the section does not exist.
bool stat_keeper_load(stat_keeper* keeper);
// Writes the section rows in their order, then SaveTime; flush arms the
// file's write-back.
void stat_keeper_save_values(stat_keeper* keeper, bool flush);
// The pinger switched to one whose round trips differ much: the history's
// strong samples count as weak from now on, and mindelay and maxdelay
// (µs) become the new pinger's.
void stat_keeper_pinger_changed(stat_keeper& keeper, uint32_t min_rtt, uint32_t max_rtt);
// The medium from the section ("medium_changed"): a medium other than the
// one the method was last chosen for chooses the method again.
void stat_keeper_medium_reload(stat_keeper& keeper);
// The driver version of a SaveTime stamp (10 000 000, version 1.00.0, when
// the stamp has none).
uint32_t save_stamp_version(std::u16string_view stamp);
