// event_object.cpp: kernel events over eventfds. A wait trusts the eventfd,
// not the dispatcher event: that one may still show a set that the other side
// has already reset, so a wait that it ends is checked and, if stale, waits on.
#include "platform/shared/event_object.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/nt/clock.h"
#include "platform/shared/event_watch.h"
#include "platform/shared/protocol.h"

namespace shared {

std::shared_ptr<event_object> event_object::create()
{
    int fd = event_fd_create();
    if (fd < 0)
        return nullptr;
    std::shared_ptr<event_object> e(new (std::nothrow) event_object(fd));
    if (!e) {
        ::close(fd);
        return nullptr;
    }
    e->watch = watch_event(fd, &e->mirror, nullptr);
    return e;
}

event_object::event_object(int fd) : efd(fd)
{
    nt::initialize_event(&mirror, nt::event_type::notification, false);
}

event_object::~event_object()
{
    unwatch_event(watch);
    ::close(efd);
}

void event_object::set() noexcept
{
    event_fd_set(efd);
    nt::set_event(&mirror);
}

void event_object::reset() noexcept
{
    event_fd_reset(efd);
    nt::reset_event(&mirror);
}

bool event_object::is_set() const noexcept
{
    return event_fd_is_set(efd);
}

nt::status event_object::wait(const int64_t* timeout) noexcept
{
    if (is_set())
        return nt::status::success;
    if (timeout && *timeout == 0)
        return nt::status::timeout;
    // The deadline in interrupt time, so that each further wait gets what is left.
    uint64_t deadline = 0;
    if (timeout) {
        const int64_t t = *timeout;
        const uint64_t now = nt::interrupt_time();
        const int64_t left = t < 0 ? -t : t - nt::system_time();
        deadline = now + uint64_t(left > 0 ? left : 0);
    }
    for (;;) {
        int64_t rest = 0;
        if (timeout) {
            const uint64_t now = nt::interrupt_time();
            rest = now >= deadline ? 0 : -int64_t(deadline - now);
        }
        nt::status s = nt::wait_for_single_object(&mirror, timeout ? &rest : nullptr);
        if (s != nt::status::success)
            return is_set() ? nt::status::success : nt::status::timeout;
        if (is_set())
            return nt::status::success;
        // A stale set: clear it, then look again, so that a set made in between
        // is not lost (the watch sets the mirror again after any later change).
        nt::reset_event(&mirror);
        if (is_set())
            return nt::status::success;
    }
}

nt::status reference_event_by_handle(uint64_t handle_value, nt::irp* request, std::shared_ptr<event_object>& out)
{
    out.reset();
    if (handle_value == 0 || handle_value == ~uint64_t(0) || !request)
        return nt::status::invalid_handle;
    std::shared_ptr<event_object> e = event_object::create();
    if (!e)
        return nt::status::insufficient_resources;
    int fd = fcntl(e->fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return nt::status::insufficient_resources;
    request->descriptors.push_back({fd, tag_event});
    out = std::move(e);
    return nt::status::success;
}

}  // namespace shared
