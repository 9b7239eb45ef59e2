// clock.cpp: real clocks from CLOCK_MONOTONIC and CLOCK_REALTIME, or the fake
// clock of a test.
#include "platform/nt/clock.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>

#include "platform/nt/debug.h"
#include "platform/nt/dispatcher_internal.h"

namespace nt {
namespace {
struct fake_state {
    std::atomic<bool> on{false};
    std::atomic<uint64_t> interrupt{0};
    std::atomic<int64_t> system{0};
    std::atomic<int32_t> local_offset_minutes{0};
};
fake_state fake;

// Timer resolution requests: the driver's own and the finest of everyone
// else's, 0 for none.
std::atomic<uint32_t> own_resolution_request{0};
std::atomic<uint32_t> foreign_resolution_request{0};

int64_t host_clock(clockid_t id) noexcept
{
    timespec ts{};
    clock_gettime(id, &ts);
    return int64_t(ts.tv_sec) * units_per_second + ts.tv_nsec / 100;
}

int64_t host_local_offset(int64_t system) noexcept
{
    time_t t = time_t((system - unix_epoch_offset) / units_per_second);
    tm parts{};
    localtime_r(&t, &parts);
    return int64_t(parts.tm_gmtoff) * units_per_second;
}
}  // namespace

bool clock_is_fake() noexcept { return fake.on.load(std::memory_order_acquire); }

uint64_t interrupt_time() noexcept
{
    if (clock_is_fake())
        return fake.interrupt.load();
    return uint64_t(host_clock(CLOCK_MONOTONIC));
}

int64_t system_time() noexcept
{
    if (clock_is_fake())
        return fake.system.load();
    return host_clock(CLOCK_REALTIME) + unix_epoch_offset;
}

uint64_t tick_count() noexcept { return interrupt_time() / time_increment(); }

// The clock tick: 15.625 ms, or the machine's own tick from
// KORVALUNE_TIME_INCREMENT (100-ns units, 5,000 to 156,250). Black-box tests
// start their hosts on a 1 ms tick (a machine whose timer runs fast), so that
// the driver's clock calibration, 100 ticks idle and 100 busy, takes 0.2 s
// instead of 3.1 s.
uint32_t time_increment() noexcept
{
    // Read once: a machine's clock tick does not change while it runs.
    static const uint32_t increment = [] {
        const char* text = std::getenv("KORVALUNE_TIME_INCREMENT");
        if (!text || !*text)
            return default_time_increment;
        char* end = nullptr;
        unsigned long value = std::strtoul(text, &end, 10);
        if (*end || value < finest_timer_resolution || value > default_time_increment)
            return default_time_increment;
        return uint32_t(value);
    }();
    return increment;
}

uint32_t set_timer_resolution(uint32_t desired, bool set) noexcept
{
    own_resolution_request.store(set ? std::max(desired, 1u) : 0);
    return query_timer_resolution();
}

uint32_t query_timer_resolution() noexcept
{
    uint32_t current = time_increment();
    for (uint32_t request : {own_resolution_request.load(), foreign_resolution_request.load()})
        if (request)
            current = std::min(current, std::max(request, finest_timer_resolution));
    return current;
}

void set_foreign_timer_resolution(uint32_t desired) noexcept { foreign_resolution_request.store(desired); }

int64_t performance_counter(int64_t* frequency) noexcept
{
    if (frequency)
        *frequency = units_per_second;
    return int64_t(interrupt_time());
}

int64_t system_time_to_local_time(int64_t system) noexcept
{
    if (clock_is_fake())
        return system + int64_t(fake.local_offset_minutes.load()) * 60 * units_per_second;
    return system + host_local_offset(system);
}

int64_t local_time_to_system_time(int64_t local) noexcept
{
    if (clock_is_fake())
        return local - int64_t(fake.local_offset_minutes.load()) * 60 * units_per_second;
    // The offset at the local time read as UTC is right except within the
    // hour after a change of daylight saving time; correct once.
    int64_t guess = local - host_local_offset(local);
    return local - host_local_offset(guess);
}

fake_clock::fake_clock(int64_t start_system_time)
{
    if (fake.on.load())
        bug_check(0xE2, 0xFA4E, 0, 0, 0);   // a second fake clock is a test fault
    fake.interrupt.store(uint64_t(3600) * units_per_second);
    fake.system.store(start_system_time);
    fake.local_offset_minutes.store(0);
    fake.on.store(true, std::memory_order_release);
    detail::wake_all_waiters();
}

fake_clock::~fake_clock()
{
    fake.on.store(false, std::memory_order_release);
    detail::wake_all_waiters();
}

void fake_clock::advance(std::chrono::nanoseconds d)
{
    int64_t units = d.count() / 100;
    if (units <= 0)
        return;
    fake.interrupt.fetch_add(uint64_t(units));
    fake.system.fetch_add(units);
    detail::wake_all_waiters();
}

void fake_clock::set_system_time(int64_t t)
{
    fake.system.store(t);
    detail::wake_all_waiters();
}

void fake_clock::set_local_offset_minutes(int32_t minutes) { fake.local_offset_minutes.store(minutes); }

}  // namespace nt
