// calibration_advice.h: the advice given once per short version when a
// status window opens because its status data asks for it: the
// after-calibration pages handed to the user messages 20 s later and a
// desktop link to the page; it also counts such openings and restarts the
// program after a long run of them.
#pragma once

#include <cstdint>

namespace demon {

inline constexpr uint32_t calibration_advice_delay_ms = 20000;
inline constexpr int32_t calibration_openings_before_restart = 1000;
inline constexpr char16_t calibration_link_name[] = u"Korvalune Calibration";

// Run by the status windows' update pass each time a window's open request
// turns on (on the slow timer's thread).
void show_calibration_advice();
// Cancels a pending advice job (program end).
void cancel_calibration_advice();
// The openings counted in this run (tests set it back to 0).
int32_t calibration_openings();
void reset_calibration_openings();

}  // namespace demon
