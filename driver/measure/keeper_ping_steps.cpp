// keeper_ping_steps.cpp: what the keeper's slot tick asks of the port's
// pinger: the boot step of every slot, and up to two pings per slot while
// the line is to be measured (the second one about 524 ms after the first).
#include "driver/measure/stat_keeper.h"

#include "common/timer/base_timer.h"
#include "common/timer/passive_timer.h"
#include "driver/control/chain_parts.h"
#include "driver/control/driver_statics.h"
#include "driver/control/global_settings.h"
#include "driver/measure/pinger.h"

namespace {

meta_pinger* live_pinger(const stat_keeper& k)
{
    return k.pinger && !k.pinger->shutting_down ? k.pinger : nullptr;
}

}  // namespace

void stat_keeper::pinger_boot_step()
{
    if (meta_pinger* p = live_pinger(*this))
        p->boot_step();
}

void stat_keeper::pinger_slot_steps()
{
    pinger_steps = 0;
    const global_settings* gs = the_global_settings();
    if (!(gs && gs->always_ping)) {
        if (ping_request == 0)
            return;
        --ping_request;
    }
    meta_pinger* p = live_pinger(*this);
    if (!p)
        return;
    p->slot_step();
    ++pinger_steps;
    cl::passive_timer* timer = fast_timer();
    if (!timer || !chain || !chain->serializer || stopping)
        return;
    // The timer's own callback only posts: the step runs on the serializer.
    cl::add_timer(timer, &ping_step_timer, [this] {
        post_job([](stat_keeper& k) {
            if (meta_pinger* q = live_pinger(k)) {
                q->slot_step();
                ++k.pinger_steps;
            }
        });
    }, keeper_period_ms, cl::timer_one_shot, true);
}
