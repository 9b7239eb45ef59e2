// nm_search.cpp: the neighbour search: echo requests with falling TTLs to
// each target, six passes, and the answers that match one of the networks.
#include <cstring>

#include "common/timer/global_timers.h"
#include "common/trace/tracer.h"
#include "dll/service/ping_executive.h"

namespace velkond {

namespace {

constexpr int32_t last_pass = 5;
constexpr uint64_t step_ms = 100;
constexpr uint64_t final_wait_ms = 2000;

cl::dual_ip_adr mapped(uint32_t v4)
{
    cl::ip_adr a;
    std::memcpy(a.b.data(), &v4, 4);
    return cl::dual_ip_adr::from(a);
}

}  // namespace

nm_search::nm_search(const nm_request& request, ping_executive& owner)
    : networks(request.networks), targets(request.targets), local(request.local), executive(owner),
      hops(request.hops)
{
    cl::trace_write(&cl::msg_tracer, "nm search: start\n");
    // Nothing to ping (no target or no hop): ends at once, without a match.
    if (targets.empty() || hops == 0) {
        running = false;
        finish();
        return;
    }
    schedule(step_ms);
}

nm_search::~nm_search() { finish(); }

void nm_search::schedule(uint64_t period_ms)
{
    cl::add_timer(&cl::fast_timer, &step_job, [this] { step(); }, period_ms, cl::timer_fixed_delay, true);
}

void nm_search::step()
{
    if (!running) {
        finish();
        return;
    }
    if (remaining == 0) {
        if (target_index < int32_t(targets.size()) - 1) {
            ++target_index;
        } else if (pass >= last_pass) {
            running = false;
            schedule(final_wait_ms);
            return;
        } else {
            ++pass;
            target_index = 0;
        }
        remaining = hops;
    }
    const uint8_t ttl = remaining--;
    executive.send_icmp(mapped(local), mapped(targets[size_t(target_index)]), ttl, 0);
}

void nm_search::answer(const icmp_answer& a)
{
    if (finished() || !nm_answer_matches(a, executive.id(), targets, networks))
        return;
    matched = true;
    finish();
}

void nm_search::finish()
{
    cl::cancel_timer(&step_job, true);   // never waits from a job of the "fast" timer itself
    if (done.exchange(1) != 0)
        return;
    if (matched)
        cl::trace_write(&cl::msg_tracer, "nm search: match\n");
    else if (pass >= last_pass)
        cl::trace_write(&cl::msg_tracer, "nm search: not found\n");
    if (matched)
        executive.result_event.set();
    else
        executive.result_event.reset();
    the_driver().signal("event3");
}

}  // namespace velkond
