// dispatcher.cpp: one dispatcher lock for every waitable object, as the
// kernel's dispatcher database has one lock, and a wait block per blocked
// thread, linked to each object it waits on: a change of an object's state
// wakes the threads that wait on that object alone. Waits with a time-out
// measure it on the stand-in's clock, so a fake clock ends them only when a
// test advances it.
#include "platform/nt/dispatcher.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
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
    // The host's id of the thread while it runs (guarded by lock), 0
    // before it started and after it ended.
    pid_t host_id = 0;
    uint64_t id = 0;
    status exit_status = status::success;
};

// A blocked thread's place in one object's list of waiters; set when it is
// linked (a wait that never blocks leaves its links untouched).
struct wait_link {
    wait_link* next;
    wait_link** prev;   // the pointer that points to this link
    struct wait_block* owner;
};

namespace {
// Never destroyed: system threads may still wait on it while the process
// exits.
std::mutex& lock = *new std::mutex;
std::atomic<uint64_t> next_thread_id{1};
uint32_t blocked_timed = 0;     // guarded by lock
uint32_t blocked_untimed = 0;   // guarded by lock
uint64_t woken_in_vain = 0;     // guarded by lock

// The host's niceness for a kernel priority: the normal priority 8 runs at
// nice 0, each step above it one step more urgent (31, the top, at -20),
// each below it one step less. A thread of a high priority then takes the
// processor from a machine's ordinary work when it wakes, as it does on the
// home platform, where the real-time priorities (16 to 31) preempt every
// thread of the normal range: a timer or worker thread of the driver does
// not wait behind a busy machine's load for its turn.
int host_nice(int32_t priority) noexcept
{
    constexpr int32_t normal = 8;
    return std::clamp(normal - priority, -20, 19);
}
}  // namespace

// One blocked thread: it sleeps on its own condition variable, linked to
// every object of its wait and to the list of all blocked threads (which a
// move of the fake clock wakes).
struct wait_block {
    std::condition_variable wake;
    wait_block* next_blocked = nullptr;
    wait_block** prev_blocked = nullptr;
};

namespace {
wait_block* all_blocked = nullptr;   // guarded by lock

void link_waiter(wait_link& l, dispatcher_header* h) noexcept
{
    l.next = h->waiters;
    l.prev = &h->waiters;
    if (l.next)
        l.next->prev = &l.next;
    h->waiters = &l;
}

void unlink_waiter(wait_link& l) noexcept
{
    *l.prev = l.next;
    if (l.next)
        l.next->prev = l.prev;
}

// Links a blocked thread to its objects for as long as it waits.
class blocked_scope {
public:
    blocked_scope(wait_block& b, uint32_t count, void* const objects[], wait_link* links) noexcept
        : block(b), count(count), links(links)
    {
        for (uint32_t i = 0; i < count; ++i) {
            links[i].owner = &b;
            link_waiter(links[i], static_cast<dispatcher_header*>(objects[i]));
        }
        b.next_blocked = all_blocked;
        b.prev_blocked = &all_blocked;
        if (b.next_blocked)
            b.next_blocked->prev_blocked = &b.next_blocked;
        all_blocked = &b;
    }
    ~blocked_scope()
    {
        for (uint32_t i = 0; i < count; ++i)
            unlink_waiter(links[i]);
        *block.prev_blocked = block.next_blocked;
        if (block.next_blocked)
            block.next_blocked->prev_blocked = block.prev_blocked;
    }
    blocked_scope(const blocked_scope&) = delete;
    blocked_scope& operator=(const blocked_scope&) = delete;

private:
    wait_block& block;
    uint32_t count;
    wait_link* links;
};

// The object's state changed: its waiters look again. Called under lock.
void wake_waiters_of(dispatcher_header* h) noexcept
{
    for (wait_link* l = h->waiters; l; l = l->next)
        l->owner->wake.notify_one();
}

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
    // Linked on the first block only: a wait that is satisfied at once
    // touches no list.
    wait_block block;
    wait_link links[maximum_wait_objects];
    std::optional<blocked_scope> linked;
    bool woken = false;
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
        const uint64_t now = timed ? interrupt_time() : 0;
        if (timed && now >= deadline)
            return status::timeout;
        if (woken)
            ++woken_in_vain;
        if (!linked)
            linked.emplace(block, count, objects, links);
        if (timed) {
            ++blocked_timed;
            if (clock_is_fake())
                block.wake.wait(g);
            else
                block.wake.wait_for(g, std::chrono::nanoseconds((deadline - now) * 100));
            --blocked_timed;
            // An absolute time-out is read against both clocks; one read
            // while the clock moved between them may come out late, so it
            // is read again after every wake.
            if (*timeout > 0)
                deadline_of(timeout, deadline);
        } else {
            ++blocked_untimed;
            block.wake.wait(g);
            --blocked_untimed;
        }
        woken = true;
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
    for (wait_block* b = all_blocked; b; b = b->next_blocked)
        b->wake.notify_one();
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

uint64_t wakes_in_vain() noexcept
{
    std::lock_guard<std::mutex> g(lock);
    return woken_in_vain;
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
    if (old <= 0)
        wake_waiters_of(&e->header);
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
            {
                // A priority set before the thread ran applies from now;
                // the niceness a host thread inherits from the thread that
                // made it does not.
                std::lock_guard<std::mutex> g(lock);
                t->host_id = ::gettid();
                ::setpriority(PRIO_PROCESS, id_t(t->host_id), host_nice(t->priority.load()));
            }
            ensure_signal_stack();
            try {
                start();
            } catch (const thread_exit& e) {
                t->exit_status = e.code;
            }
            {
                std::lock_guard<std::mutex> g(lock);
                t->host_id = 0;
                t->header.signal_state = 1;
                wake_waiters_of(&t->header);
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

int32_t set_priority_thread(kthread* t, int32_t priority) noexcept
{
    std::lock_guard<std::mutex> g(lock);
    const int32_t old = t->priority.exchange(priority);
    const pid_t host_id = t == this_thread || t == host_thread ? ::gettid() : t->host_id;
    // Without the right to raise a thread's priority (a host that runs
    // unprivileged) the priority stays recorded only.
    if (host_id != 0)
        ::setpriority(PRIO_PROCESS, id_t(host_id), host_nice(priority));
    return old;
}
int32_t query_priority_thread(const kthread* t) noexcept { return t->priority.load(); }
uint64_t thread_id(const kthread* t) noexcept { return t->id; }
void* thread_object(kthread* t) noexcept { return &t->header; }

void terminate_system_thread(status exit_status) { throw thread_exit{exit_status}; }

}  // namespace nt
