// standin_observer.cpp: the one observer slot of the stand-ins, read
// without a lock by every caller.
#include "driver/control/standin_observer.h"

#include <atomic>

namespace {
std::atomic<standin_observer*> observer_slot{nullptr};
}

void set_standin_observer(standin_observer* observer)
{
    observer_slot.store(observer, std::memory_order_release);
}

standin_observer* current_standin_observer()
{
    return observer_slot.load(std::memory_order_acquire);
}
