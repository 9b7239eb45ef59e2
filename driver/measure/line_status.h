// line_status.h: the texts through which the keeper reports its line: the
// status text of "speed" and of the load and save traces.
#pragma once

#include <cstdint>
#include <string>

class stat_keeper;

std::string stat_keeper_status_text(const stat_keeper& keeper);
// Rates as decimal unit text, volumes as binary unit text ("1.5M", "12K").
std::string rate_unit_text(uint64_t rate);
std::string volume_unit_text(uint64_t volume);
