// event_object.h: the kernel event object that a user process's event
// handle refers to, as the driver sees it once it has referenced the handle:
// an event whose state both sides share (an eventfd handed to the process),
// with a dispatcher event that follows it for the kernel's waits.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/nt/dispatcher.h"
#include "platform/nt/io.h"
#include "platform/nt/status.h"

namespace shared {

class event_object {
public:
    // Null when the system has no eventfd to give.
    static std::shared_ptr<event_object> create();
    ~event_object();
    event_object(const event_object&) = delete;
    event_object& operator=(const event_object&) = delete;

    // KeSetEvent, KeResetEvent, KeReadStateEvent.
    void set() noexcept;
    void reset() noexcept;
    bool is_set() const noexcept;
    // KeWaitForSingleObject: null waits without a time-out; status::success
    // or status::timeout.
    nt::status wait(const int64_t* timeout) noexcept;
    // The dispatcher event that follows the shared state, for waits on several
    // objects; it may lag a change of the other side for a moment.
    nt::kevent* dispatcher_object() noexcept { return &mirror; }
    // The eventfd; the object keeps it.
    int fd() const noexcept { return efd; }

private:
    explicit event_object(int fd);
    int efd;
    nt::kevent mirror;
    uint64_t watch = 0;
};

// ObReferenceObjectByHandle(handle, event type, UserMode) for the process
// that sent the request: the event goes to that process with the reply, and
// its user side binds it to the handle it named. The user side sends 0 for a
// value that names none of its events: that gives status::invalid_handle and
// no object, as does -1.
nt::status reference_event_by_handle(uint64_t handle_value, nt::irp* request, std::shared_ptr<event_object>& out);

}  // namespace shared
