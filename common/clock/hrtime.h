// hrtime.h: the one high-resolution clock of the process (or the driver): a
// record with a read function and a rate, its source chosen once among the
// processor's time-stamp counter, the performance counter, the tick count,
// the kernel interrupt time (driver) and the multimedia timer (programs).
// Readers call now() and divide differences by frequency.
#pragma once

#include <cstdint>
#include <string>

#include "common/sync/mutex_auto.h"

namespace cl {

struct hrtime_info;
using hrtime_reader = uint64_t (*)(hrtime_info& clock);

// Styles (sources) by number.
inline constexpr uint32_t hrtime_tsc = 1;         // time-stamp counter, kept strictly increasing
inline constexpr uint32_t hrtime_perfcnt = 2;     // performance counter
inline constexpr uint32_t hrtime_ticks = 3;       // system tick count
inline constexpr uint32_t hrtime_interrupt = 4;   // kernel interrupt time (driver only)
inline constexpr uint32_t hrtime_tsc_raw = 5;     // time-stamp counter as read
inline constexpr uint32_t hrtime_mmtime = 7;      // multimedia timer (programs only)
inline constexpr uint32_t hrtime_automatic = 0xFFFFFFFF;

uint64_t hrtime_first_read(hrtime_info& clock);

struct hrtime_info {
    lock_type lock{};                  // the monotonic time-stamp read only
    uint64_t frequency = 10'000'000;   // counts per second of the chosen source
    uint64_t tsc_frequency = 0;        // from the latest measurement
    uint64_t perf_frequency = 0;       // 0: no performance counter
    uint64_t start_tsc = 0;            // first measurement's first sample
    uint64_t start_tick = 0;
    hrtime_reader read = hrtime_first_read;
    uint64_t last_value = 0, offset = 0;        // monotonic read state
    uint64_t idle_rate = 0, busy_rate = 0;      // counts per second of the two phases
    int32_t style = -1;                         // none chosen yet
    int32_t measurements = 0;
    bool tsc_usable = false;                    // the first measurement's verdict
    uint32_t congruence = 0;                    // smaller rate / larger, 100000 = equal
    bool mm_period_held = false;                // programs: a multimedia period is held
    uint32_t mm_period = 0;

    uint64_t now() { return read(*this); }
};

// The process's (the driver's) clock. The first read chooses the source
// automatically; the driver's settings loader chooses once by its stored
// style instead.
extern hrtime_info hrtime_clock;
inline uint64_t hrtime_now() { return hrtime_clock.now(); }

// Chooses the source: the requested style when it works, else its fallback
// (automatic for a number that is no style); sets read function, rate and
// style and stores the description as the system information "hrtime".
// False only when the programs are asked for a style they have no source for
// (the clock then reads 0).
bool hrtime_select(hrtime_info& clock, uint32_t style);
std::string hrtime_describe(const hrtime_info& clock);
// Measures the time-stamp counter against the tick count (first call: about
// two times 100 ticks, an idle phase and a busy one) or refines the rate over
// the time since the first call; false when it is unusable (busy rate below
// 60 MHz, or the two phases differ by more than 1 %). The first call's
// verdict stands: a counter found unusable then stays unusable.
bool hrtime_measure_tsc(hrtime_info& clock);
// Waits for the next tick and reads the time-stamp counter at that moment.
void hrtime_sample_tsc(hrtime_info& clock, uint64_t& tsc, uint64_t& tick);

uint64_t hrtime_read_tsc(hrtime_info& clock);
uint64_t hrtime_read_tsc_locked(hrtime_info& clock);
uint64_t hrtime_read_qpc(hrtime_info& clock);
uint64_t hrtime_read_ticks(hrtime_info& clock);
uint64_t hrtime_read_interrupt_time(hrtime_info& clock);
uint64_t hrtime_read_mmtime(hrtime_info& clock);

// The driver: the coarsest timer resolution the system grants, 100-ns units.
uint32_t query_max_timer_resolution();
// The driver: the timer resolution figure in µs (the resolution in effect in
// 100-ns units / 10, plus 1), one value for the whole driver: refreshed by
// the line keepers' periodic catch-up, read by their timer statistics; 0
// before the first refresh.
void timer_resolution_refresh();
uint32_t timer_resolution_us();
// The programs: the current timer resolution, 100-ns units (0 when unknown),
// and the release of a resolution request this library holds.
uint32_t timer_resolution_query();
void timer_resolution_release();

}  // namespace cl
