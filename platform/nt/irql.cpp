// irql.cpp: a per-thread IRQL; the host schedules threads, so raising the
// level only records it and checks the rules that kernel code relies on.
#include "platform/nt/irql.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "platform/nt/debug.h"
#include "platform/nt/processor_count.h"

namespace nt {
namespace {
thread_local kirql thread_irql = passive_level;
thread_local bool thread_in_dpc = false;
// A DPC runs on one processor from start to end; a host thread may migrate,
// so the number is taken when the DPC starts and kept until it ends.
thread_local int32_t dpc_processor = -1;
constexpr uint32_t irql_not_greater_or_equal = 0x9;
constexpr uint32_t irql_not_less_or_equal = 0xA;
}  // namespace

kirql current_irql() noexcept { return thread_irql; }

kirql raise_irql(kirql new_irql) noexcept
{
    kirql old = thread_irql;
    if (new_irql < old)
        bug_check(irql_not_greater_or_equal, old, new_irql, 0, 0);
    thread_irql = new_irql;
    return old;
}

void lower_irql(kirql old_irql) noexcept
{
    if (old_irql > thread_irql)
        bug_check(irql_not_less_or_equal, thread_irql, old_irql, 0, 0);
    thread_irql = old_irql;
}

bool is_dpc_active() noexcept { return thread_in_dpc; }
uint32_t current_processor_number() noexcept
{
    if (thread_in_dpc && dpc_processor >= 0)
        return uint32_t(dpc_processor);
    int cpu = sched_getcpu();
    return cpu < 0 ? 0 : uint32_t(cpu);
}

void set_dpc_active(bool active) noexcept
{
    dpc_processor = active ? int32_t(current_processor_number()) : -1;
    thread_in_dpc = active;
}

namespace {
std::atomic<uint32_t> processors_at_least{0};
}  // namespace

void set_processors_at_least(uint32_t n) noexcept { processors_at_least.store(n); }

uint32_t active_processor_count() noexcept
{
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return std::max(n < 1 ? 1u : uint32_t(n), processors_at_least.load());
}

}  // namespace nt
