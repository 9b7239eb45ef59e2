// driver_link.h: the tray program's link to the driver: its one device
// handle (named calls with code 0x8000201C), the text commands it sends,
// the version check, the retry while the driver is missing, the unload and
// no-ping events, and the foreground-process report.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/drvcall/driver_handle.h"
#include "common/timer/base_timer.h"

namespace demon {

inline constexpr char16_t tray_device_name[] = u"korvalune$d";
inline constexpr char16_t program_version3[] = u"13.10.3004";

cl::driver_handle& tray_driver();
// Set by the driver: when it is being unloaded, when its pings get no answer.
cl::driver_event& unload_event();
cl::driver_event& no_ping_event();

// The jobs of the link on the "slow" timer.
struct driver_link_jobs {
    cl::timer_handle tick{nullptr};      // the one-second tick
    cl::timer_handle retry{nullptr};     // 5000 ms while the driver is missing
    cl::timer_handle no_ping{nullptr};   // runs when the no-ping event is set
};
driver_link_jobs& link_jobs();

// The device opens (it is closed again at once).
bool driver_present();
// The reply without trailing white space; empty when the handle is closed or
// the command failed.
std::u16string driver_command(std::u16string_view command);
// The foreground window's process, sent once per change.
void report_foreground_pid();
// Forgets the process reported last (a new link starts afresh).
void forget_foreground_pid();
void set_shaping(uint8_t value);
void menu_set_shaping(uintptr_t value);
// True when the driver's latency preference is 1 (favour ping).
bool query_latency_mode();
void set_latency_mode(bool favour_ping);
void menu_set_latency(uintptr_t value);
// False (traced, with a box unless [All] _warn_driver_demon_version_mismatch
// is 0) when the driver answers another version.
bool check_driver_version();
// One retry while the driver is missing: an open link restarts the program.
void driver_retry_timer();
// At most one notification per 15 minutes.
void on_no_ping_event();
// Forgets when the last notification was shown.
void forget_no_ping_notice();

// The start-up's link (the device-access mutex is held): open the handle,
// arm the tick, register the events and check the version; or arm the retry.
void link_driver(void (*tick)());
// The shutdown's part: "notify_demon_close", then the handle is closed.
void unlink_driver();

}  // namespace demon
