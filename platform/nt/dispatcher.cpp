// dispatcher.cpp: one dispatcher lock and condition variable for every
// waitable object, as the kernel's dispatcher database has one lock. Waits
// with a time-out measure it on the stand-in's clock, so a fake clock ends
// them only when a test advances it.
#include "platform/nt/dispatcher.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/nt/clock.h"
#include "platform/nt/debug.h"
#include "platform/nt/dispatcher_internal.h"
#include "platform/nt/irql.h"
#include "platform/nt/signal_stack.h"
#include "platform/nt/thread_end.h"

namespace nt {

struct kthread {
    dispatcher_header header{object_kind::thread, 0};
    std::atomic<int32_t> refs{1};
    std::atomic<int32_t> priority{8};
    uint64_t id = 0;
    status exit_status = status::success;
};

namespace {
// Never destroyed: system threads may still wait on them while the process
// exits, and destroying a condition variable with waiters blocks for ever.
std::mutex& lock = *new std::mutex;
std::condition_variable& changed = *new std::condition_variable;
std::atomic<uint64_t> next_thread_id{1};
uint32_t blocked_timed = 0;     // guarded by lock
uint32_t blocked_untimed = 0;   // guarded by lock

struct thread_exit {
    status code;
};

// Deadline in interrupt time for a time-out argument; false for no time-out.
bool deadline_of(const int64_t* timeout, uint64_t& deadline) noexcept
{
    if (!timeout)
        return false;
    int64_t t = *timeout;
    uint64_t now = interrupt_time();
    if (t < 0)
        deadline = now + uint64_t(-t);
    else if (t == 0)
        deadline = now;
    else {
        int64_t left = t - system_time();
        deadline = left > 0 ? now + uint64_t(left) : now;
    }
    return true;
}

bool is_signalled(const dispatcher_header* h) noexcept { return h->signal_state > 0; }

void satisfy(dispatcher_header* h) noexcept
{
    if (h->kind == object_kind::synchronization_event)
        h->signal_state = 0;
}

status wait_locked(std::unique_lock<std::mutex>& g, uint32_t count, void* const objects[], wait_type type,
                   const int64_t* timeout)
{
    uint64_t deadline = 0;
    bool timed = deadline_of(timeout, deadline);
    for (;;) {
        if (type == wait_type::any) {
            for (uint32_t i = 0; i < count; ++i) {
                auto* h = static_cast<dispatcher_header*>(objects[i]);
                if (is_signalled(h)) {
                    satisfy(h);
                    return status(int32_t(status::wait_0) + int32_t(i));
                }
            }
        } else {
            bool all = true;
            for (uint32_t i = 0; i < count && all; ++i)
                all = is_signalled(static_cast<dispatcher_header*>(objects[i]));
            if (all) {
                for (uint32_t i = 0; i < count; ++i)
                    satisfy(static_cast<dispatcher_header*>(objects[i]));
                return status::wait_0;
            }
        }
        if (timed) {
            uint64_t now = interrupt_time();
            if (now >= deadline)
                return status::timeout;
            ++blocked_timed;
            if (clock_is_fake())
                changed.wait(g);
            else
                changed.wait_for(g, std::chrono::nanoseconds((deadline - now) * 100));
            --blocked_timed;
            // An absolute time-out is read against both clocks; one read
            // while the clock moved between them may come out late, so it
            // is read again after every wake.
            if (*timeout > 0)
                deadline_of(timeout, deadline);
        } else {
            ++blocked_untimed;
            changed.wait(g);
            --blocked_untimed;
        }
    }
}

void check_wait_irql(const int64_t* timeout) noexcept
{
    if (current_irql() >= dispatch_level && !(timeout && *timeout == 0))
        bug_check(0xA, 0, current_irql(), 0, 0);
}

thread_local kthread* this_thread = nullptr;
// Host threads that never were system threads get an object on first use,
// kept until the thread ends.
thread_local kthread* host_thread = nullptr;

void end_host_thread(void* t) noexcept
{
    host_thread = nullptr;
    dereference_thread(static_cast<kthread*>(t));
}

thread_end_hook& host_thread_end() noexcept
{
    static thread_end_hook hook(end_host_thread);
    return hook;
}
}  // namespace

namespace detail {
void wake_all_waiters() noexcept
{
    std::lock_guard<std::mutex> g(lock);
    changed.notify_all();
}
}  // namespace detail

uint32_t timed_waiters() noexcept
{
    std::lock_guard<std::mutex> g(lock);
    return blocked_timed;
}

void await_timed_waiters(uint32_t n) noexcept
{
    while (timed_waiters() < n)
        std::this_thread::yield();
}

uint32_t untimed_waiters() noexcept
{
    std::lock_guard<std::mutex> g(lock);
    return blocked_untimed;
}

void initialize_event(kevent* e, event_type type, bool signalled) noexcept
{
    e->header.kind = type == event_type::notification ? object_kind::notification_event
                                                      : object_kind::synchronization_event;
    e->header.signal_state = signalled ? 1 : 0;
}

int32_t set_event(kevent* e) noexcept
{
    std::lock_guard<std::mutex> g(lock);
    int32_t old = e->header.signal_state;
    e->header.signal_state = 1;
    changed.notify_all();
    return old;
}

int32_t reset_event(kevent* e) noexcept
{
    std::lock_guard<std::mutex> g(lock);
    int32_t old = e->header.signal_state;
    e->header.signal_state = 0;
    return old;
}

void clear_event(kevent* e) noexcept { reset_event(e); }

int32_t read_state_event(const kevent* e) noexcept
{
    std::lock_guard<std::mutex> g(lock);
    return e->header.signal_state;
}

status wait_for_single_object(void* object, const int64_t* timeout) noexcept
{
    check_wait_irql(timeout);
    std::unique_lock<std::mutex> g(lock);
    void* const objects[1] = {object};
    return wait_locked(g, 1, objects, wait_type::any, timeout);
}

status wait_for_multiple_objects(uint32_t count, void* const objects[], wait_type type,
                                 const int64_t* timeout) noexcept
{
    if (count > maximum_wait_objects)
        bug_check(0xC, count, maximum_wait_objects, 0, 0);   // maximum wait objects exceeded
    check_wait_irql(timeout);
    std::unique_lock<std::mutex> g(lock);
    return wait_locked(g, count, objects, type, timeout);
}

status delay_execution(int64_t interval) noexcept
{
    check_wait_irql(&interval);
    std::unique_lock<std::mutex> g(lock);
    dispatcher_header never{object_kind::notification_event, 0};
    void* const objects[1] = {&never};
    wait_locked(g, 1, objects, wait_type::any, &interval);
    return status::success;
}

status create_system_thread(std::function<void()> start, kthread** thread) noexcept
{
    auto* t = new (std::nothrow) kthread;
    if (!t)
        return status::insufficient_resources;
    t->id = next_thread_id++;
    t->refs = 2;   // the caller's and the running thread's
    try {
        std::thread host([t, start = std::move(start)] {
            this_thread = t;
            ensure_signal_stack();
            try {
                start();
            } catch (const thread_exit& e) {
                t->exit_status = e.code;
            }
            {
                std::lock_guard<std::mutex> g(lock);
                t->header.signal_state = 1;
                changed.notify_all();
            }
            this_thread = nullptr;
            dereference_thread(t);
        });
        host.detach();
    } catch (...) {
        delete t;
        return status::insufficient_resources;
    }
    *thread = t;
    return status::success;
}

void reference_thread(kthread* t) noexcept { t->refs.fetch_add(1); }

void dereference_thread(kthread* t) noexcept
{
    if (t->refs.fetch_sub(1) == 1)
        delete t;
}

kthread* current_thread() noexcept
{
    if (this_thread)
        return this_thread;
    if (!host_thread) {
        host_thread = new kthread;
        host_thread->id = next_thread_id++;
        host_thread_end().arm(host_thread);
    }
    return host_thread;
}

int32_t set_priority_thread(kthread* t, int32_t priority) noexcept { return t->priority.exchange(priority); }
int32_t query_priority_thread(const kthread* t) noexcept { return t->priority.load(); }
uint64_t thread_id(const kthread* t) noexcept { return t->id; }
void* thread_object(kthread* t) noexcept { return &t->header; }

void terminate_system_thread(status exit_status) { throw thread_exit{exit_status}; }

}  // namespace nt
