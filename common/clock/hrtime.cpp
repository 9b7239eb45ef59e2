// hrtime.cpp: choosing, measuring, describing and reading the clock. The
// time-stamp counter is measured against the real clock: the idle phase
// sleeps where the kernel would halt the processor, so a test's fake clock
// never stalls a calibration.
#include "common/clock/hrtime.h"

#include <x86intrin.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "common/format/format.h"
#include "common/sysinfo/cpuid_info.h"
#include "common/sysinfo/info_map.h"
#include "common/text/convert.h"
#include "common/trace/tracer.h"

#if KORVALUNE_KERNEL
#include "platform/nt/clock.h"
#include "platform/nt/dispatcher.h"
#include "platform/nt/irql.h"
#else
#include "platform/nt/irql.h"
#include "platform/win32/sync/thread.h"
#include "platform/win32/sync/time.h"
#endif

namespace cl {

// Keeps one process-wide clock record whose read function pointer is swapped once a source is
// picked. The pointer starts at hrtime_first_read, so the first now() runs hrtime_select, which
// tries sources until one yields a reader and then stores reader, rate, style and description in
// the record. For the time-stamp counter, hrtime_measure_tsc pairs counter values with clock ticks
// taken by hrtime_sample_tsc and judges whether the rate holds steady. Selection writes the record
// without taking its lock, which guards only the strictly increasing counter read.
hrtime_info hrtime_clock;

namespace {
// Tick units of the measurement: the driver counts clock ticks (the machine's
// time increment, 15.625 ms on most), the programs GetTickCount milliseconds;
// both advance one clock tick at a time.
#if KORVALUNE_KERNEL
uint64_t tick_length() { return nt::time_increment(); }   // 100-ns units
constexpr uint64_t tick_rate_num = 10'000'000;
uint64_t tick_rate_den() { return tick_length(); }
// At 15.625 ms a tick one phase lasts about 1.56 s, so the first measurement in the driver takes
// over 3 s.
constexpr uint64_t phase_ticks = 100;                       // 100 ticks each phase
constexpr int32_t measuring_priority = 31;
#else
uint64_t tick_length() { return 156'250; }
constexpr uint64_t tick_rate_num = 1000;
uint64_t tick_rate_den() { return 1; }
constexpr uint64_t phase_ticks = 100;                       // 100 ms each phase
constexpr int32_t measuring_priority = win::thread_priority_time_critical;
#endif
constexpr uint64_t min_busy_rate = 60'000'000;
constexpr uint32_t min_congruence = 99'000;

// The real clock's tick, in the units above.
uint64_t real_tick()
{
    auto units = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now().time_since_epoch()).count() / 100);
    uint64_t ticks = units / tick_length();
    // A denominator of 1 marks the programs, whose ticks become milliseconds that still move in
    // whole clock ticks: 1,000,000 units are 6 ticks, 937,500 units, 93 ms.
    return tick_rate_den() == 1 ? ticks * tick_length() / 10'000 : ticks;
}

// Counts per second between two samples. In the driver, 4,687,500,000 counts over 100 ticks of
// 156,250 units give 3,000,000,000. Samples without tick progress give 0, which avoids a division
// by 0 and fails the busy-rate minimum.
uint64_t rate_between(uint64_t tsc0, uint64_t tick0, uint64_t tsc1, uint64_t tick1)
{
    if (tick1 <= tick0)
        return 0;
    return (tsc1 - tsc0) * tick_rate_num / tick_rate_den() / (tick1 - tick0);
}

// The first reads of two threads at once would both choose; one does.
std::mutex first_read_lock;

// Gives a clock without a source a callable reader, so now() needs no null check.
uint64_t read_nothing(hrtime_info&) { return 0; }

// Returns the previous priority, which the same thread must hand to restore_priority.
int32_t raise_priority(int32_t priority)
{
#if KORVALUNE_KERNEL
    return nt::set_priority_thread(nt::current_thread(), priority);
#else
    int32_t old = win::get_thread_priority(win::get_current_thread());
    win::set_thread_priority(win::get_current_thread(), priority);
    return old;
#endif
}

void restore_priority(int32_t old)
{
#if KORVALUNE_KERNEL
    nt::set_priority_thread(nt::current_thread(), old);
#else
    win::set_thread_priority(win::get_current_thread(), old);
#endif
}

uint32_t processor_count() { return nt::active_processor_count(); }

#if !KORVALUNE_KERNEL
// The begin call is only a trial and is ended at once, keeping begin and end calls paired;
// hrtime_select takes the lasting hold. The returned period counts only when available is set.
uint32_t finest_mm_period(bool& available)
{
    win::timecaps caps;
    available = win::time_get_dev_caps(&caps, sizeof caps) == win::timerr_noerror &&
                win::time_begin_period(caps.period_min) == win::timerr_noerror;
    if (available)
        win::time_end_period(caps.period_min);
    return caps.period_min;
}
#endif
}  // namespace

// Takes no lock and corrects nothing, so readings from different processors may be out of order.
uint64_t hrtime_read_tsc(hrtime_info&) { return __rdtsc(); }

uint64_t hrtime_read_tsc_locked(hrtime_info& c)
{
    uint64_t v = __rdtsc();
    mutex_auto g(&c.lock);
    // last_value is the raw counter, offset the sum of all corrections. With last_value 1000 and
    // offset 0, a raw 900 makes offset 101 and returns 1001; a following raw 950 returns 1051. An
    // equal value also counts as a step back, which keeps results strictly increasing. The counter
    // is read before the lock, so a thread that waited here may arrive with an older value, and
    // the same step corrects it.
    if (v <= c.last_value)
        c.offset += c.last_value - v + 1;
    c.last_value = v;
    return v + c.offset;
}

#if KORVALUNE_KERNEL
uint64_t hrtime_read_qpc(hrtime_info&) { return uint64_t(nt::performance_counter()); }
uint64_t hrtime_read_ticks(hrtime_info&) { return nt::tick_count(); }
uint64_t hrtime_read_interrupt_time(hrtime_info&) { return nt::interrupt_time(); }
uint64_t hrtime_read_mmtime(hrtime_info&) { return 0; }
#else
uint64_t hrtime_read_qpc(hrtime_info&)
{
    int64_t v = 0;
    win::query_performance_counter(&v);
    return uint64_t(v);
}
uint64_t hrtime_read_ticks(hrtime_info&) { return win::get_tick_count(); }
// hrtime_select never installs this in the programs; a request for the interrupt time gets
// read_nothing instead.
uint64_t hrtime_read_interrupt_time(hrtime_info&) { return 0; }
uint64_t hrtime_read_mmtime(hrtime_info&) { return win::time_get_time(); }
#endif

uint64_t hrtime_first_read(hrtime_info& c)
{
    {
        // Held through the whole selection, a measurement included, so other first readers wait.
        // The mutex is not recursive: code reached from hrtime_select must not call now() on a
        // clock still set to hrtime_first_read.
        std::lock_guard<std::mutex> g(first_read_lock);
        // A thread that waited for the lock finds the reader already replaced and skips the
        // choice.
        if (c.read == hrtime_first_read)
            hrtime_select(c, hrtime_automatic);
    }
    return c.read(c);
}

void hrtime_sample_tsc(hrtime_info&, uint64_t& tsc, uint64_t& tick)
{
#if KORVALUNE_KERNEL
    // Keeps the thread from being preempted between seeing the tick change and reading the
    // counter; a delay there would pair the counter with a stale tick.
    nt::kirql old = nt::raise_to_dispatch();
#else
    int32_t old = raise_priority(measuring_priority);
#endif
    uint64_t t0 = real_tick();
    uint64_t t;
    // Waits for the edge of a tick. A read at a random moment could be off by nearly a whole tick,
    // about 15 ms in a 100 ms phase.
    while ((t = real_tick()) == t0)
        _mm_pause();
    tsc = __rdtsc();
    tick = t;
#if KORVALUNE_KERNEL
    nt::lower_irql(old);
#else
    restore_priority(old);
#endif
}

bool hrtime_measure_tsc(hrtime_info& c)
{
    // Later calls keep the first start sample and take only a new end sample, so the span grows
    // and the tick error weighs less.
    bool first = c.measurements++ == 0;
    uint64_t mid_tsc = 0, mid_tick = 0;
    if (first) {
        hrtime_sample_tsc(c, c.start_tsc, c.start_tick);
        // Idle phase: the thread sleeps (where the kernel halts the processor).
        int32_t old = raise_priority(measuring_priority);
        while (real_tick() - c.start_tick < phase_ticks)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        restore_priority(old);
        hrtime_sample_tsc(c, mid_tsc, mid_tick);
        // Busy phase: the processor spins.
        while (real_tick() - mid_tick < phase_ticks)
            _mm_pause();
    }
    uint64_t end_tsc, end_tick;
    hrtime_sample_tsc(c, end_tsc, end_tick);
    // Updated even for an unusable counter, while c.frequency changes only after the verdict
    // below.
    c.tsc_frequency = rate_between(c.start_tsc, c.start_tick, end_tsc, end_tick);
    if (first) {
        c.idle_rate = rate_between(c.start_tsc, c.start_tick, mid_tsc, mid_tick);
        c.busy_rate = rate_between(mid_tsc, mid_tick, end_tsc, end_tick);
        uint64_t lo = std::min(c.idle_rate, c.busy_rate), hi = std::max(c.idle_rate, c.busy_rate);
        // Scaled so that 100,000 means equal rates: 2.97 GHz against 3 GHz gives 99,000 and just
        // passes, while a counter that stops in idle, 1 GHz against 3 GHz, gives 33,333 and fails.
        c.congruence = hi ? uint32_t(lo * 100'000 / hi) : 0;
        c.tsc_usable = c.busy_rate >= min_busy_rate && c.congruence >= min_congruence;
    }
    // A later refinement keeps the first verdict: it has no idle and busy
    // phases to compare, so it cannot show a failed counter to be sound.
    if (!c.tsc_usable)
        return false;
    c.frequency = c.tsc_frequency;
    return true;
}

std::string hrtime_describe(const hrtime_info& c)
{
    switch (c.style) {
    case hrtime_tsc:
    case hrtime_tsc_raw:
        // The format shows the number with three decimals, hence rates divided by 1000:
        // 3,400,123,000 prints as 3400.123 MHz, a congruence of 99,950 as 99.95%.
        return format("Using %?CPU TSC running at %#,.3? MHz; congruence=%#,.3?%%\n",
                      c.style == int32_t(hrtime_tsc) ? "" : "raw ", c.tsc_frequency / 1000, c.congruence);
    case hrtime_perfcnt: {
        std::string s = format("Using performance counter running at %#,.3? MHz", c.perf_frequency / 1000);
        // Nonzero only once the counter was measured, so the text shows both phase rates even
        // though another source was chosen.
        if (c.busy_rate)
            format_append(s, "; TSC=%?/%? MHz", c.idle_rate / 1'000'000, c.busy_rate / 1'000'000);
        return s + "\n";
    }
    case hrtime_ticks:
        return format("Using OS tick counter, granularity %? Hz\n", c.frequency);
    case hrtime_interrupt:
        if (kernel_build)
            return format("Using kernel interrupt timer, granularity %#,.3? MHz\n", c.frequency / 1000);
        break;
    case hrtime_mmtime:
        if (!kernel_build) {
            // In 100-ns units; 10,000,000,000 is one second of them times 1000 for the three
            // decimals, so 156,250 gives 64,000, shown as 64 Hz.
            uint32_t resolution = timer_resolution_query();
            // An unknown resolution shows as 0 Hz rather than dividing by 0.
            return format("Using multimedia timer at %#,.3? Hz\n",
                          resolution ? uint64_t(10'000'000'000) / resolution : uint64_t(0));
        }
        break;
    }
    return "No high-resolution timer found.\n";
}

bool hrtime_select(hrtime_info& c, uint32_t requested)
{
    bool result = true;
#if KORVALUNE_KERNEL
    int64_t freq = 0;
    nt::performance_counter(&freq);
    c.perf_frequency = uint64_t(freq);
    const bool mm_available = false;
#else
    int64_t freq = 0;
    c.perf_frequency = win::query_performance_frequency(&freq) ? uint64_t(freq) : 0;
    bool mm_available = false;
    uint32_t mm_period = finest_mm_period(mm_available);
    // Gives back the period of an earlier selection first; otherwise choosing the multimedia timer
    // twice would leave one begin call without its end.
    if (c.mm_period_held) {
        win::time_end_period(c.mm_period);
        c.mm_period_held = false;
    }
#endif
    const bool perf_available = c.perf_frequency != 0;
    const bool tsc_candidate = cpuid_record().has_tsc();
    const bool one_processor = processor_count() == 1;
    // The interrupt time counts as known in the programs too, so asking for it reaches the failing
    // branch below instead of the automatic choice.
    auto known = [](uint32_t s) {
        return s == hrtime_tsc || s == hrtime_perfcnt || s == hrtime_ticks || s == hrtime_interrupt ||
               s == hrtime_tsc_raw || (!kernel_build && s == hrtime_mmtime);
    };
    uint32_t style = requested;
    if (!known(style)) {
        if (perf_available)
            style = hrtime_perfcnt;
        else if (tsc_candidate && one_processor && hrtime_measure_tsc(c))
            style = hrtime_tsc;
        else
            style = mm_available ? hrtime_mmtime : hrtime_ticks;
    }
    hrtime_reader reader = nullptr;
    // Each pass installs a reader or moves to a fallback. It ends because a failed counter goes to
    // a source known to be available or to the tick count, which always has a reader.
    while (!reader) {
        switch (style) {
        case hrtime_tsc:
        case hrtime_tsc_raw:
            // Measured before: that measurement's verdict, without a new one.
            if (c.measurements != 0 ? c.tsc_usable : tsc_candidate && hrtime_measure_tsc(c)) {
                // Needed when an earlier verdict is reused, since c.frequency may still hold
                // another source's rate.
                c.frequency = c.tsc_frequency;
                reader = style == hrtime_tsc ? hrtime_read_tsc_locked : hrtime_read_tsc;
            } else {
                trace_msg("Cannot use TSC!\n");
                style = perf_available ? hrtime_perfcnt : mm_available ? hrtime_mmtime : hrtime_ticks;
            }
            break;
        case hrtime_perfcnt:
            if (perf_available) {
                if (c.measurements == 0 && tsc_candidate)
                    hrtime_measure_tsc(c);   // for the description
                // Must follow the measurement, which on success sets c.frequency to the counter's
                // rate.
                c.frequency = c.perf_frequency;
                reader = hrtime_read_qpc;
            } else {
                trace_msg("OS performance counter not available\n");
                style = tsc_candidate && one_processor ? hrtime_tsc : mm_available ? hrtime_mmtime : hrtime_ticks;
            }
            break;
        case hrtime_ticks:
            // 10,000,000 / 156,250 gives 64 Hz in the driver; the programs' tick count is in
            // milliseconds.
            c.frequency = kernel_build ? 10'000'000 / tick_length() : 1000;
            reader = hrtime_read_ticks;
            break;
#if !KORVALUNE_KERNEL
        case hrtime_mmtime:
            if (mm_available) {
                c.frequency = 1000;
                win::time_begin_period(mm_period);
                c.mm_period = mm_period;
                // Lets the next selection end exactly the period begun here.
                c.mm_period_held = true;
                reader = hrtime_read_mmtime;
            } else {
                trace_msg("multimedia timer not available\n");
                style = perf_available ? hrtime_perfcnt : tsc_candidate && one_processor ? hrtime_tsc : hrtime_ticks;
            }
            break;
#endif
        default:
            if (kernel_build && style == hrtime_interrupt) {
                c.frequency = 10'000'000;
                reader = hrtime_read_interrupt_time;
            } else {
                // The programs have no source for the interrupt time.
                c.frequency = 10'000'000;
                reader = read_nothing;
                result = false;
            }
            break;
        }
    }
    c.read = reader;
    // Stored before the description is built, because hrtime_describe switches on it.
    c.style = int32_t(style);
    set_system_info("hrtime", to_wide(hrtime_describe(c)));
    return result;
}

#if KORVALUNE_KERNEL
uint32_t query_max_timer_resolution()
{
    // Asks for one second, keeps what the system grants and gives the
    // request up at once: the driver holds no resolution of its own.
    uint32_t granted = nt::set_timer_resolution(10'000'000, true);
    nt::set_timer_resolution(0, false);
    return granted;
}

namespace {
std::atomic<uint32_t> resolution_figure{0};
}

void timer_resolution_refresh()
{
    // 156,250 units become 15,626 µs. The added 1 keeps a refreshed figure above 0, the value that
    // means no refresh yet. Relaxed order is enough, as the figure publishes no other data.
    resolution_figure.store(nt::query_timer_resolution() / 10 + 1, std::memory_order_relaxed);
}

uint32_t timer_resolution_us()
{
    return resolution_figure.load(std::memory_order_relaxed);
}
#else
uint32_t timer_resolution_query()
{
    // Starts at 0, which hrtime_describe treats as an unknown resolution.
    uint32_t current = 0;
    win::nt_query_timer_resolution(nullptr, nullptr, &current);
    return current;
}

void timer_resolution_release()
{
    uint32_t current = 0;
    // False withdraws the request; the resolution reported back is not used.
    win::nt_set_timer_resolution(0, false, &current);
}
#endif

}  // namespace cl
