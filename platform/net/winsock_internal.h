// winsock_internal.h: what the Winsock stand-in's sources share: errno as a
// Winsock error code, and the watcher behind event selection.
#pragma once

namespace winsock {

// The one place where errno becomes a Winsock error code.
int error_from_errno(int e);

// Polls the sockets that have an event selection and sets their events.
namespace event_watcher {
// A call that re-enables a recorded event (recv for fd_read, send for
// fd_write) arms it again; harmless for sockets without a selection.
void rearm(int fd, long events);
// Drops the socket's selection before its descriptor is closed.
void forget(int fd);
}  // namespace event_watcher

}  // namespace winsock
