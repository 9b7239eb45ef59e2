// tamed.cpp: the repaint throttle's rate limit and the mouse modifier bits.
#include "common/window/tamed.h"

#if !KORVALUNE_KERNEL
#include "common/timer/global_timers.h"
#include "platform/gui/window_system.h"
#include "platform/win32/sync/time.h"

namespace cl {

tamed::~tamed()
{
    close();
}

void tamed::close()
{
    {
        mutex_auto guard(&lock);
        closed = true;
        function = nullptr;
    }
    // A call that armed the slot did so under the lock, so the slot is seen.
    cancel_timer(&slot, true);
}

void tamed::call()
{
    mutex_auto guard(&lock);
    if (closed || pending || !function) return;
    const uint64_t now = win::get_tick_count64();
    if (now - last_call < min_interval) {
        pending = true;
        add_timer(&fast_timer, &slot, [this] { run_deferred(); }, last_call + min_interval - now, timer_one_shot);
        return;
    }
    function();
    last_call = now;
}

void tamed::run_deferred()
{
    mutex_auto guard(&lock);
    if (function) function();
    last_call = win::get_tick_count64();
    pending = false;
}

uint32_t mouse_key_flags()
{
    uint32_t bits = 0;
    if (gui::get_key_state(gui::vk_lshift) < 0 || gui::get_key_state(gui::vk_rshift) < 0) bits |= gui::mk_shift;
    if (gui::get_key_state(gui::vk_lcontrol) < 0 || gui::get_key_state(gui::vk_rcontrol) < 0) bits |= gui::mk_control;
    return bits;
}

}  // namespace cl
#endif
