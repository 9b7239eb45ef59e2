// dispatcher.h: waitable kernel objects (events, threads) and the waits on
// them. Time-outs follow the kernel's rule: null waits for ever, a negative
// value is relative and a positive one absolute system time, both in 100-ns
// units; 0 polls.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/nt/status.h"

namespace nt {

enum class object_kind : uint8_t { notification_event, synchronization_event, thread };

struct wait_link;

// The header every waitable object starts with. waiters lists the threads
// blocked on the object (guarded by the dispatcher lock), so that a change
// of its state wakes those threads and no others.
struct dispatcher_header {
    object_kind kind = object_kind::notification_event;
    int32_t signal_state = 0;
    wait_link* waiters = nullptr;
};

enum class event_type : uint8_t { notification, synchronization };

// A kernel event: notification (manual reset) or synchronization (a
// satisfied wait clears it).
struct kevent {
    dispatcher_header header;
};

void initialize_event(kevent* e, event_type type, bool signalled) noexcept;
// Both return the previous signal state.
int32_t set_event(kevent* e) noexcept;
int32_t reset_event(kevent* e) noexcept;
void clear_event(kevent* e) noexcept;
int32_t read_state_event(const kevent* e) noexcept;

inline constexpr uint32_t maximum_wait_objects = 64;
enum class wait_type : uint8_t { all, any };

// Waits for a dispatcher object; status::success or status::timeout. A wait
// that can block is allowed only below DISPATCH_LEVEL.
status wait_for_single_object(void* object, const int64_t* timeout) noexcept;
// status::wait_0 + index of the object that ended a wait_type::any wait,
// wait_0 for wait_type::all, or timeout. More than maximum_wait_objects is a
// fault that stops the system, as on the home platform.
status wait_for_multiple_objects(uint32_t count, void* const objects[], wait_type type,
                                 const int64_t* timeout) noexcept;
// Sleeps for a relative (negative) or absolute (positive) time.
status delay_execution(int64_t interval) noexcept;

// Threads now blocked in a wait with a time-out; tests use it to know that a
// waiter has taken its deadline before they move the fake clock.
uint32_t timed_waiters() noexcept;
// Yields until at least n threads are blocked in a wait with a time-out.
void await_timed_waiters(uint32_t n) noexcept;
// Threads now blocked in a wait without a time-out: a test tells an endless
// wait from a long one by where its waiter is counted.
uint32_t untimed_waiters() noexcept;
// Times a blocked waiter woke and went back to sleep because none of its
// objects was signalled and its time was not up: a test sees that setting
// an object wakes only the threads that wait on it.
uint64_t wakes_in_vain() noexcept;

// Relative time-out of n milliseconds, in the form the waits take.
inline constexpr int64_t relative_ms(int64_t ms) noexcept { return -ms * 10'000; }

// System threads.
struct kthread;
// Starts a system thread running start(); the returned object holds one
// reference for the caller (dereference_thread). The thread object is
// signalled when the thread ends.
status create_system_thread(std::function<void()> start, kthread** thread) noexcept;
void reference_thread(kthread* t) noexcept;
void dereference_thread(kthread* t) noexcept;
// The thread object of the calling thread (host threads get one on demand).
kthread* current_thread() noexcept;
// Priorities are recorded and given to the host's scheduler as niceness:
// the normal priority 8 at nice 0, 31 at -20 (where the host grants it).
int32_t set_priority_thread(kthread* t, int32_t priority) noexcept;
int32_t query_priority_thread(const kthread* t) noexcept;
uint64_t thread_id(const kthread* t) noexcept;
// Ends the calling system thread (unwinds its stack).
[[noreturn]] void terminate_system_thread(status exit_status);
// The object to wait on for the end of a thread.
void* thread_object(kthread* t) noexcept;

}  // namespace nt
