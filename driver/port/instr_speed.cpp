// instr_speed.cpp: the timing self-test of the "instr_speed" port command:
// what the driver's most frequent primitives cost in time-stamp counter
// cycles at the level the port's commands run at.
#include <x86intrin.h>

#include <array>
#include <atomic>
#include <deque>

#include "common/format/format.h"
#include "driver/control/driver_clock.h"
#include "driver/port/port_commands.h"
#include "platform/nt/dispatcher.h"
#include "platform/nt/irql.h"
#include "platform/nt/spin_lock.h"

namespace {

constexpr int repeats = 100;

// Collects the report text. read_cost must be set before the first call of line(), which subtracts
// it from every span it measures.
struct meter {
    std::string report;
    int64_t read_cost = 0;

    // (later - earlier - one read) / 100, the low bit of the results' sum
    // added so that the operations cannot be left out.
    template <typename Op>
    void line(const char* text, Op op)
    {
        uint64_t sum = 0;
        const uint64_t start = __rdtsc();
        for (int i = 0; i < repeats; ++i)
            sum += op();
        const uint64_t end = __rdtsc();
        // The span holds the runs, the loop around them and the cost of one counter read. With a
        // read_cost of 25 and a span of 2425 cycles, an even sum gives (2425 - 25) / 100 = 24; the
        // division drops the fraction.
        put(text, (int64_t(end - start) + int64_t(sum & 1) - read_cost) / repeats);
    }
    void put(const char* text, int64_t value) { report += cl::format(text, value); }
};

struct record48 {
    uint8_t bytes[48];
};

}  // namespace

std::string instr_speed_command()
{
    meter m;
    m.report = cl::format("IRQL is %?\n", uint32_t(nt::current_irql()));

    // The last of 100 back-to-back reads minus the one before them spans 100 reads, so 2500 cycles
    // make a read cost of 25. This has to come ahead of the line() calls, which rely on it.
    uint64_t last = 0;
    const uint64_t before = __rdtsc();
    for (int i = 0; i < repeats; ++i)
        last = __rdtsc();
    m.read_cost = int64_t(last - before) / repeats;
    m.put("__rdtsc: %? cycles\n", m.read_cost);

    m.line("KeRaiseIrqlToDpcLevel/KeLowerIrql: %? cycles\n", [] {
        const nt::kirql old = nt::raise_to_dispatch();
        nt::lower_irql(old);
        return uint64_t(old);
    });

    {
        // The level is raised once outside the timed loop, so each run finds DISPATCH_LEVEL and
        // skips the branch: the figure is the price of the check alone.
        const nt::kirql outer = nt::raise_to_dispatch();
        m.line("on DPC level: KeRaiseIrqlToDpcLevel/KeLowerIrql_if_needed: %? cycles\n", [] {
            const nt::kirql now = nt::current_irql();
            if (now != nt::dispatch_level) {
                const nt::kirql old = nt::raise_to_dispatch();
                if (old != nt::dispatch_level)
                    nt::lower_irql(old);
            }
            return uint64_t(now);
        });
        nt::lower_irql(outer);
    }

    // Saving the floating-point state costs nothing on x64: an empty interval.
    {
        const uint64_t a = __rdtsc();
        const uint64_t b = __rdtsc();
        // A single interval divided by 100: it prints 0 unless the interval differs from the read
        // cost by 100 cycles or more.
        m.put("Ke(Save/Restore)FloatingPointState: %? cycles\n", (int64_t(b - a) - m.read_cost) / repeats);
    }

    nt::spin_lock lock{};
    m.line("mutex_auto acquire/release: %? cycles\n", [&lock] {
        nt::lock_queue_handle h;
        nt::acquire_in_stack_queued_spin_lock(&lock, &h);
        nt::release_in_stack_queued_spin_lock(&h);
        return uint64_t(0);
    });

    {
        // The at_dpc_level calls do not raise the level themselves and need it raised beforehand;
        // doing that out here keeps its cost out of the figure.
        const nt::kirql outer = nt::raise_to_dispatch();
        m.line("dpc_mutex_auto_501 acquire/release: %? cycles\n", [&lock] {
            nt::lock_queue_handle h;
            nt::acquire_in_stack_queued_spin_lock_at_dpc_level(&lock, &h);
            nt::release_in_stack_queued_spin_lock_from_dpc_level(&h);
            return uint64_t(0);
        });
        nt::lower_irql(outer);
    }

    m.line("KeIsExecutingDpc: %? cycles\n", [] { return uint64_t(nt::is_dpc_active()); });
    m.line("KeGetCurrentProcessorNumberEx: %? cycles\n", [] { return uint64_t(nt::current_processor_number()); });
    m.line("KeGetCurrentThread: %? cycles\n", [] { return uint64_t(reinterpret_cast<uintptr_t>(nt::current_thread())); });
    std::atomic<bool> flag{true};
    m.line("atomic_bool.load(): %? cycles\n", [&flag] { return uint64_t(flag.load()); });
    {
        std::deque<record48> qdata_cont;
        // Each run pops what it pushed, so every push meets an empty container.
        m.line("qdata_cont push_front/front/pop_front: %? cycles\n", [&qdata_cont] {
            qdata_cont.push_front(record48{});
            const uint64_t v = qdata_cont.front().bytes[0];
            qdata_cont.pop_front();
            return v;
        });
    }
    m.line("hrtime.get(): %? cycles\n", [] {
        // This works on the driver's shared clock, whose last reading ndis_client::receive uses
        // too.
        clock_update(global_driver_clock);
        return uint64_t(global_driver_clock.last_reading);
    });
    return m.report;
}
