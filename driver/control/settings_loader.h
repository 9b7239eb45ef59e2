// settings_loader.h: the one load of the global settings, as soon as the
// system can give them: the install and program-data directories, the four
// ini files, the version stamp, the clock's style, the trace files, the
// module switches, and the periodic jobs that depend on them.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/timer/base_timer.h"

namespace cl {
class cached_ini;
}

// Set at the end of the one successful load; later calls return at once.
extern std::atomic<bool> settings_loaded;
// The settings timer: the one-shot job on "slow" that runs the loader;
// armed by driverentry, re-armed by the loader, cancelled by Unload.
extern cl::timer_handle settings_timer;
// The hibernation check, every 20000 ms on "fast" once the settings loaded.
extern cl::timer_handle hibernation_timer;

inline constexpr uint32_t settings_first_delay_ms = 300000;   // armed by driverentry
inline constexpr uint32_t settings_retry_ms = 1;              // not yet at PASSIVE_LEVEL or before the window manager
inline constexpr uint32_t settings_hive_retry_ms = 5000;      // software hive not readable yet
inline constexpr uint32_t hibernation_check_ms = 20000;
// Two runs of the hibernation check further apart than this had the system asleep.
inline constexpr uint32_t hibernation_gap_ms = 40000;

// No arguments, no result; any IRQL, any number of threads at once: one of
// them loads, the others wait for it, later calls return at once.
void load_global_settings();
// Arms the settings timer to run the loader once after delay_ms; a job that
// is pending already stays as it is.
void arm_settings_timer(uint32_t delay_ms);
// The periodic job: notes the tick count, and "System had hibernated.\n"
// after a gap.
void hibernation_check();
// put_string of the cached ini for three texts, the flag passed on.
bool ini_put_text(cl::cached_ini* ini, const char16_t* section, const char16_t* key, const char16_t* value,
                  bool flag);
// A version text "major.minor.build" as a number: (major * 10^minor_digits
// + minor) * 10^build_digits + build; at most minor_digits and build_digits
// digits count; 0 for an empty text.
uint32_t version_to_int(const char16_t* text, int minor_digits, int build_digits);

// The static initialiser of the loader's lock (a synchronisation event,
// signalled) and of the two timer handles' clean-up at exit.
void settings_loader_init();
