// tamed.h: the rate-limited caller that every library window embeds as its
// repaint throttle, and the modifier bits of mouse messages from the
// keyboard's state.
#pragma once

#include <cstdint>
#include <functional>

#include "common/sync/build.h"

#if !KORVALUNE_KERNEL
#include "common/sync/mutex_auto.h"
#include "common/timer/base_timer.h"

namespace cl {

// Runs its function at most once per minimum interval: a call within the
// interval is deferred once to the interval's end on the "fast" timer, and
// calls meanwhile are dropped. The owner sets function, interval and last
// call time before the first call.
struct tamed {
    std::function<void()> function;
    uint64_t last_call = 0;      // GetTickCount64 milliseconds
    uint64_t min_interval = 0;   // milliseconds
    timer_handle slot{nullptr};
    lock_type lock;
    bool pending = false;
    bool closed = false;

    tamed() = default;
    tamed(const tamed&) = delete;
    tamed& operator=(const tamed&) = delete;
    // Closes it.
    ~tamed();

    void call();
    // Ends it for good: later calls do nothing, and a deferred run is
    // cancelled or, when under way, waited for. The owner closes it before
    // it tears down what the function uses.
    void close();
    void run_deferred();
};

// MK_SHIFT while a Shift key is down, plus MK_CONTROL while a Ctrl key is.
uint32_t mouse_key_flags();

}  // namespace cl
#endif
