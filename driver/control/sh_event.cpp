// sh_event.cpp: operations copy the held reference under the lock and act on
// the copy, so that a release while a set or a wait runs frees nothing in use.
#include "driver/control/sh_event.h"

#include "platform/shared/event_watch.h"

namespace cl {

sh_event::sh_event() noexcept
{
    nt::initialize_event(&follower, nt::event_type::notification, false);
}

sh_event::~sh_event()
{
    release_reference();
}

std::shared_ptr<shared::event_object> sh_event::current()
{
    mutex_auto guard(&lock);
    return object;
}

bool sh_event::set()
{
    if (auto e = current())
        e->set();
    return true;
}

bool sh_event::reset()
{
    if (auto e = current())
        e->reset();
    return true;
}

bool sh_event::wait_ms(uint32_t ms)
{
    auto e = current();
    if (!e)
        return false;
    if (ms == infinite_ms)
        return e->wait(nullptr) == nt::status::success;
    const int64_t timeout = nt::relative_ms(ms);
    return e->wait(&timeout) == nt::status::success;
}

uint32_t sh_event::wait()
{
    auto e = current();
    if (!e)
        return uint32_t(nt::status::unsuccessful);
    return uint32_t(e->wait(nullptr));
}

void* sh_event::handle()
{
    return holds_event() ? &follower : nullptr;
}

bool sh_event::holds_event()
{
    mutex_auto guard(&lock);
    return object != nullptr;
}

void sh_event::hold(std::shared_ptr<shared::event_object> referenced)
{
    release_reference();
    if (!referenced)
        return;
    // The follower is watched with the event kept alive by the watch itself.
    const uint64_t id = shared::watch_event(referenced->fd(), &follower, referenced);
    mutex_auto guard(&lock);
    object = std::move(referenced);
    watch = id;
}

void sh_event::release_reference()
{
    std::shared_ptr<shared::event_object> dropped;
    uint64_t id;
    {
        mutex_auto guard(&lock);
        dropped = std::move(object);
        id = watch;
        watch = 0;
    }
    shared::unwatch_event(id);
    nt::reset_event(&follower);
}

}  // namespace cl
