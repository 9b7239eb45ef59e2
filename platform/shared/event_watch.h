// event_watch.h: events shared across processes as eventfds. An eventfd's
// level is the event's state (signalled while its count is not zero); either
// side sets it by writing and resets it by draining. The watch mirrors that
// level into a dispatcher event of this process, so that the kernel
// stand-in's waits (and the Win32 waits over them) see what the other side
// did.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/nt/dispatcher.h"

namespace shared {

// A new eventfd, not signalled; -1 when none can be made.
int event_fd_create() noexcept;
bool event_fd_set(int fd) noexcept;
bool event_fd_reset(int fd) noexcept;
bool event_fd_is_set(int fd) noexcept;

// Mirrors every change of the eventfd's level into `target` (set or reset),
// starting with the level it has now. The watch keeps a duplicate of `fd`;
// `keep` holds whatever owns `target` alive until the watch ends. Several
// watches may follow one eventfd.
// Returns the watch's number (0 when it could not be started).
uint64_t watch_event(int fd, nt::kevent* target, std::shared_ptr<void> keep);
// Ends a watch; no mirroring of it runs after this returns.
void unwatch_event(uint64_t id) noexcept;

}  // namespace shared
