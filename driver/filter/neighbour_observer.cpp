// neighbour_observer.cpp: the one observer slot of the stand-ins, read
// without a lock by every caller.
#include "driver/filter/neighbour_observer.h"

#include <atomic>

namespace {
std::atomic<neighbour_observer*> observer_slot{nullptr};
}

void set_neighbour_observer(neighbour_observer* observer)
{
    observer_slot.store(observer, std::memory_order_release);
}

neighbour_observer* current_neighbour_observer()
{
    return observer_slot.load(std::memory_order_acquire);
}
