// serializer.cpp: submission, ownership, the queue runner with its 10 ms
// bound, the worker threads, shutdown and destruction of a port's serializer.
#include "driver/common/serializer.h"

#include <algorithm>
#include <bit>

#include "common/clock/hrtime.h"
#include "common/timer/wait.h"
#include "common/trace/tracer.h"
#include "platform/nt/irql.h"

namespace cl {
namespace {

constexpr uint32_t max_workers = 32;
constexpr int32_t worker_priority = 31;
constexpr uint32_t worker_stop_ms = 10'000;

std::atomic<packet_serializer_hook> packet_hook{nullptr};
std::atomic<packet_drop_hook> drop_hook{nullptr};

// Raises to DISPATCH_LEVEL for the scope when the caller is below it.
class dispatch_scope {
public:
    dispatch_scope() : old(nt::current_irql())
    {
        if (old < nt::dispatch_level)
            nt::raise_irql(nt::dispatch_level);
    }
    ~dispatch_scope()
    {
        if (old < nt::dispatch_level)
            nt::lower_irql(old);
    }
    dispatch_scope(const dispatch_scope&) = delete;
    dispatch_scope& operator=(const dispatch_scope&) = delete;

private:
    nt::kirql old;
};

transfer_block* item_packet(const serializer_item& item) { return static_cast<transfer_block*>(item.data); }

bool is_packet(const serializer_item& item)
{
    return item.kind == serializer_kind::send || item.kind == serializer_kind::receive;
}

// A packet dropped unrun: released (so that its buffers go back) and
// counted, so that the packet counters do not show it as still held.
void drop_packet(const serializer_item& item)
{
    if (packet_drop_hook hook = drop_hook.load(std::memory_order_relaxed))
        hook(item.kind == serializer_kind::send);
    item_packet(item)->release();
}

void run_item(const serializer_item& item)
{
    switch (item.kind) {
    case serializer_kind::send: {
        if (!item.first_link) {   // no layer below: the packet goes nowhere
            drop_packet(item);
            return;
        }
        dispatch_scope raised;
        item.first_link->send(item_packet(item));
        return;
    }
    case serializer_kind::receive: {
        if (!item.second_link) {
            drop_packet(item);
            return;
        }
        dispatch_scope raised;
        item.second_link->receive(item_packet(item));
        return;
    }
    case serializer_kind::call:
        if (item.function)
            item.function(item.data, item.argument);
        return;
    case serializer_kind::schedule:
        if (item.function) {
            dispatch_scope raised;
            item.function(item.data, item.argument);
        }
        return;
    case serializer_kind::connect:
        if (item.second_link)
            item.second_link->connect(nullptr);
        return;
    case serializer_kind::disconnect:
        if (item.second_link)
            item.second_link->disconnect(nullptr);
        return;
    case serializer_kind::notify:
        if (item.first_link)
            item.first_link->notify(uint64_t(reinterpret_cast<uintptr_t>(item.data)), uint64_t(item.argument));
        return;
    }
}

// An item that will never run: its packet is released, or whoever waits for
// its work is told through the abandon callback.
void discard_item(const serializer_item& item)
{
    switch (item.kind) {
    case serializer_kind::send:
    case serializer_kind::receive:
        if (item.data)
            drop_packet(item);
        return;
    default:
        if (item.abandon)
            item.abandon(item.data, item.argument);
        return;
    }
}

void discard_all(std::vector<serializer_item>& items)
{
    for (const serializer_item& item : items)
        discard_item(item);
    items.clear();
}

// Empties the queues in the order main, schedule, general; caller holds the lock.
void take_queued(serializer_lock& core, std::vector<serializer_item>& out)
{
    core.main_queue.take_all(out);
    core.main_queue_packet_bytes = 0;
    core.schedule_queue.take_all(out);
    core.general_queue.take_all(out);
    core.queued = 0;
}

bool has_work(const serializer_lock& core)
{
    return !core.schedule_queue.empty() || !core.main_queue.empty() || !core.general_queue.empty();
}

// Whether an item bound for the queue would wait behind queued items: the
// queues run schedule first, then main, then general.
bool has_work_ahead(const serializer_lock& core, serializer_queue_id queue)
{
    switch (queue) {
    case serializer_queue_id::schedule:
        return !core.schedule_queue.empty();
    case serializer_queue_id::main:
        return !core.schedule_queue.empty() || !core.main_queue.empty();
    case serializer_queue_id::general:
        break;
    }
    return has_work(core);
}

serializer_fifo& queue_of(serializer_lock& core, serializer_queue_id id)
{
    switch (id) {
    case serializer_queue_id::schedule:
        return core.schedule_queue;
    case serializer_queue_id::general:
        return core.general_queue;
    case serializer_queue_id::main:
        break;
    }
    return core.main_queue;
}

// Takes the lowest-numbered idle worker off the idle mask (caller holds the
// lock); null when none is idle. The caller sets its wake event once it has
// let go of the lock: the worker is no longer idle, so nobody else wakes it,
// and the lock is not held across the signal.
serializer_worker* take_idle_worker(serializer_lock& core)
{
    if (core.idle_mask == 0)
        return nullptr;
    uint32_t i = uint32_t(std::countr_zero(core.idle_mask));
    core.idle_mask &= ~(1u << i);
    return core.workers[i].get();
}

void wake(serializer_worker* w)
{
    if (w)
        w->wake_event.set();
}

// Caller holds the lock; only the owner gives the serializer up. Returns the
// worker to wake for work left behind.
serializer_worker* release_owner(serializer_lock& core, uint64_t me)
{
    if (!core.busy || core.owner != me)
        return nullptr;
    core.busy = 0;
    core.owner = 0;
    return has_work(core) ? take_idle_worker(core) : nullptr;
}

// Busy is cleared without the lock; whoever queued an item meanwhile raised
// queued before it read busy, so either it saw the serializer free (and took
// it) or queued is seen here and a worker is woken for the item.
void wake_for_work_left(serializer_lock& core)
{
    if (core.queued.load() == 0)
        return;
    mutex_auto guard(&core.lock);
    serializer_worker* to_wake = has_work(core) ? take_idle_worker(core) : nullptr;
    guard.unlock();
    wake(to_wake);
}

// The owner lets go after an item it ran inline, without the lock on the
// common path. The owner identity is cleared before busy: once busy is 0,
// another executor may take the serializer and write its own.
void let_go(serializer_lock& core, uint64_t me)
{
    // An early release (serializer_wake_worker) gave the serializer up
    // already, and woke a worker for what was queued then.
    if (!core.busy || core.owner != me)
        return;
    // Ordered before busy by busy's store: whoever sees busy 0 sees no owner.
    core.owner.store(0, std::memory_order_relaxed);
    core.busy = 0;
    wake_for_work_left(core);
}

// Caller holds the lock and saw busy 0. The identity goes first (see
// run_queues); busy's store publishes it, and nobody waits on busy being
// raised, so neither store needs more.
void take_free(serializer_lock& core, uint64_t me)
{
    core.owner.store(me, std::memory_order_relaxed);
    core.busy.store(1, std::memory_order_release);
}

// Runs the queues while the caller owns the serializer. Caller holds the
// lock through guard; it is released around every item. A bounded runner (it
// came above PASSIVE_LEVEL) works for at most 10 ms and leaves the general
// queue to a passive thread. Returns the worker to wake.
serializer_worker* run_queues(serializer& s, mutex_auto& guard, uint64_t me, bool bounded)
{
    serializer_lock& core = s.core;
    if (core.busy)
        return nullptr;   // the owner finds the item
    // The identity goes first: an executor that let go early and reads busy
    // set without the lock reads this identity, not its own (let_go).
    core.owner = me;
    core.busy = 1;
    uint64_t deadline = bounded ? hrtime_now() + s.ticks_per_10ms : 0;
    for (;;) {
        bool urgent_empty = core.schedule_queue.empty() && core.main_queue.empty();
        if (urgent_empty && (bounded || core.general_queue.empty()))
            break;
        // The deadline lies at least one tick ahead, so the first item runs.
        if (bounded && hrtime_now() >= deadline)
            break;
        serializer_fifo& q = !core.schedule_queue.empty() ? core.schedule_queue
                             : !core.main_queue.empty()   ? core.main_queue
                                                          : core.general_queue;
        serializer_item item = q.pop_front();
        core.queued.fetch_sub(1);
        if (&q == &core.main_queue && is_packet(item) && item.data)
            core.main_queue_packet_bytes -= item_packet(item)->length();
        guard.unlock();
        run_item(item);
        guard.lock();
        if (core.owner != me) {
            // Another executor took over after an early release. While it
            // holds the serializer it finds what is queued; once it has let
            // go, what it left runs here: the worker it would have woken for
            // that work may be this one, not yet idle again.
            if (core.busy)
                break;
            core.owner = me;   // before busy, as above
        }
        core.busy = 1;
    }
    return release_owner(core, me);
}

}  // namespace

// ---- queue ----

void serializer_fifo::push_back(const serializer_item& item)
{
    if (count == ring.size()) {
        std::vector<serializer_item> bigger(ring.empty() ? 16 : ring.size() * 2);
        for (size_t i = 0; i < count; ++i)
            bigger[i] = ring[(head + i) & (ring.size() - 1)];
        ring.swap(bigger);
        head = 0;
    }
    ring[(head + count) & (ring.size() - 1)] = item;
    ++count;
}

serializer_item serializer_fifo::pop_front()
{
    serializer_item item = ring[head];
    head = (head + 1) & (ring.size() - 1);
    --count;
    return item;
}

void serializer_fifo::take_all(std::vector<serializer_item>& out)
{
    while (count)
        out.push_back(pop_front());
    head = 0;
}

// ---- construction and destruction ----

uint32_t serializer_worker_count(uint32_t worker_threads, uint32_t processors) noexcept
{
    if (worker_threads != 0)
        return std::max(1u, std::min({worker_threads, processors, max_workers}));
    if (processors < 4)
        return 1;
    return std::min(processors / 2, max_workers);
}

serializer::serializer(uint32_t worker_threads, base_timer* start_timer)
{
    uint32_t n = serializer_worker_count(worker_threads, nt::active_processor_count());
    core.worker_count = n;
    core.idle_mask = n >= 32 ? 0xFFFFFFFFu : (1u << n) - 1;
    core.workers.reserve(n);
    for (uint32_t i = 0; i < n; ++i)
        core.workers.push_back(std::make_unique<serializer_worker>(this, i));
    // Threads are created on the timer's thread, at PASSIVE_LEVEL, even when
    // the port is built in the packet path at DISPATCH_LEVEL.
    if (start_timer)
        add_timer(start_timer, &core.start_job, [this] { core.start_workers(); }, 0, timer_one_shot);
    running = 1;
    ticks_per_10ms = std::max<uint64_t>(1, hrtime_clock.frequency * 10 / 1000);
}

void serializer_lock::start_workers()
{
    for (auto& w : workers)
        w->start_thread();
}

serializer::~serializer()
{
    trace_msg_sz("shutting down worker threads\n");
    cancel_timer(&core.start_job);
    for (auto& w : core.workers)
        w->request_end();
    for (auto& w : core.workers)
        w->stop_thread(worker_stop_ms);
    trace_msg_sz("worker threads have been shut down\n");
    std::vector<serializer_item> left;
    {
        mutex_auto guard(&core.lock);
        take_queued(core, left);
    }
    discard_all(left);
    if (core.start_job.load())
        cancel_timer(&core.start_job);
    core.workers.clear();
}

// ---- the layer's operations ----

namespace {

void submit_packet(serializer* s, transfer_block* pkt, serializer_kind kind)
{
    if (packet_serializer_hook hook = packet_hook.load(std::memory_order_relaxed))
        hook(pkt, s);
    serializer_item item;
    item.data = pkt;
    item.kind = kind;
    serializer_enqueue(s, serializer_mode::run_if_idle, item, serializer_queue_id::main);
}

// The lower layers get a null message; the one received is released.
void submit_indication(serializer* s, message* msg, serializer_kind kind)
{
    if (msg)
        msg->release();
    serializer_item item;
    item.kind = kind;
    serializer_enqueue(s, serializer_mode::queue_and_run, item, serializer_queue_id::main);
}

}  // namespace

void serializer::send(transfer_block* pkt) { submit_packet(this, pkt, serializer_kind::send); }
void serializer::receive(transfer_block* pkt) { submit_packet(this, pkt, serializer_kind::receive); }
void serializer::connect(message* msg) { submit_indication(this, msg, serializer_kind::connect); }
void serializer::disconnect(message* msg) { submit_indication(this, msg, serializer_kind::disconnect); }

void serializer::notify(uint64_t type, uint64_t value)
{
    serializer_item item;
    item.data = reinterpret_cast<void*>(uintptr_t(type));
    item.argument = uintptr_t(value);
    item.kind = serializer_kind::notify;
    serializer_enqueue(this, serializer_mode::queue_and_run, item, serializer_queue_id::main);
}

// ---- submission ----

void serializer_enqueue(serializer* s, serializer_mode mode, serializer_item item, serializer_queue_id queue)
{
    item.first_link = s->first_link;
    item.second_link = s->second_link;
    // Bounded or not is decided by the level the caller came with: the
    // lock raises it.
    bool bounded = nt::current_irql() > nt::passive_level;
    uint64_t me = current_executor_id();
    serializer_lock& core = s->core;
    mutex_auto guard(&core.lock);
    // Checked under the lock: a shutdown that emptied the queues must not
    // see an item arrive after it.
    if (!s->running) {
        guard.unlock();
        discard_item(item);
        return;
    }
    // Free is not enough: between an owner letting go with items queued and
    // the worker it woke taking them, an item run at once here would
    // overtake those due before it (a packet ahead of earlier packets of its
    // port).
    auto free_for_it = [&] {
        return mode == serializer_mode::run_if_idle && !core.busy && !has_work_ahead(core, queue);
    };
    // A run-if-idle item that finds the serializer free with nothing due
    // before it runs at once, unannounced: it leaves nothing queued for an
    // owner to see, and busy is not raised meanwhile (only an executor that
    // holds the lock raises it). Any other item is announced in queued
    // before busy is read again (see let_go); should the owner have let go
    // meanwhile, it runs at once after all and takes its announcement back.
    bool runs_now = free_for_it();
    if (!runs_now) {
        core.queued.fetch_add(1);
        runs_now = free_for_it();
        if (runs_now)
            core.queued.fetch_sub(1);
    }
    const bool counted_packet = is_packet(item) && item.data && queue == serializer_queue_id::main;
    const uint64_t packet_bytes = counted_packet ? item_packet(item)->length() : 0;
    if (counted_packet && !runs_now &&
        (core.main_queue.size() >= max_queued_packets ||
         core.main_queue_packet_bytes + packet_bytes > max_queued_packet_bytes)) {
        core.queued.fetch_sub(1);
        guard.unlock();
        drop_packet(item);
        return;
    }
    // Counted as waiting unless it runs at once below; a run-if-idle item on
    // an idle serializer with nothing due before it waiting is never queued.
    if (counted_packet && !runs_now)
        core.main_queue_packet_bytes += packet_bytes;
    serializer_worker* to_wake = nullptr;
    switch (mode) {
    case serializer_mode::run_if_idle:
        if (!runs_now) {
            queue_of(core, queue).push_back(item);
            if (core.busy)
                return;   // the owner or its successor finds it
            // Free with items due before it waiting: queued behind them, and
            // a worker woken should none be on its way yet.
            to_wake = take_idle_worker(core);
            break;
        }
        take_free(core, me);
        guard.unlock();
        run_item(item);
        let_go(core, me);
        return;
    case serializer_mode::queue_and_wake:
        queue_of(core, queue).push_back(item);
        to_wake = take_idle_worker(core);
        break;
    case serializer_mode::queue_and_run:
        queue_of(core, queue).push_back(item);
        to_wake = run_queues(*s, guard, me, bounded);
        break;
    }
    guard.unlock();
    wake(to_wake);
}

void serializer_post(serializer* s, serializer_mode mode, serializer_callback function, void* data,
                     uintptr_t argument, serializer_callback abandon)
{
    serializer_enqueue(s, mode, {data, function, argument, nullptr, nullptr, serializer_kind::call, abandon},
                       serializer_queue_id::general);
}

void serializer_post_schedule(serializer* s, serializer_mode mode, serializer_callback function, void* data,
                              uintptr_t argument, serializer_callback abandon)
{
    serializer_enqueue(s, mode, {data, function, argument, nullptr, nullptr, serializer_kind::schedule, abandon},
                       serializer_queue_id::schedule);
}

void serializer_post_command(serializer* s, serializer_mode mode, serializer_callback function, void* chain,
                             void* command, serializer_callback abandon)
{
    serializer_enqueue(s, mode,
                       {chain, function, reinterpret_cast<uintptr_t>(command), nullptr, nullptr,
                        serializer_kind::call, abandon},
                       serializer_queue_id::main);
}

// ---- ownership ----

bool serializer_in_owner(serializer* s)
{
    uint64_t me = current_executor_id();
    mutex_auto guard(&s->core.lock);
    return s->core.busy && s->core.owner == me;
}

// Without the lock when nothing is queued: the owner's identity stays, busy
// goes, and a submission that finds it gone takes the serializer itself.
void serializer_wake_worker(serializer* s)
{
    serializer_lock& core = s->core;
    core.busy = 0;
    wake_for_work_left(core);
}

bool serializer_enter_if_owner(serializer* s)
{
    uint64_t me = current_executor_id();
    serializer_lock& core = s->core;
    mutex_auto guard(&core.lock);
    if (core.owner != me)
        return false;
    core.busy = 1;
    return true;
}

// ---- cancel and shutdown ----

size_t serializer_cancel_posted(serializer* s, serializer_queue_id queue, serializer_kind kind,
                                serializer_callback function, void* data, uintptr_t argument)
{
    mutex_auto guard(&s->core.lock);
    if (!s->running)
        return 0;
    const size_t removed = queue_of(s->core, queue).remove_if([&](const serializer_item& item) {
        return item.kind == kind && item.function == function && item.data == data && item.argument == argument;
    });
    s->core.queued.fetch_sub(removed);
    return removed;
}

void serializer_shutdown(serializer* s)
{
    std::vector<serializer_item> dropped;
    {
        mutex_auto guard(&s->core.lock);
        s->running = 0;
        take_queued(s->core, dropped);
    }
    // Outside the lock: releasing a packet may hand its buffers back, and an
    // abandon callback completes a request.
    discard_all(dropped);
    // The shutdown itself may run as an item on one of the workers: that one
    // is only told to end (it would wait for itself); the destruction waits
    // for it.
    uint64_t me = current_executor_id();
    for (auto& w : s->core.workers) {
        if (w->executor() == me)
            w->request_end();
        else
            w->stop_thread(worker_stop_ms);
    }
}

packet_drop_hook set_packet_drop_hook(packet_drop_hook hook)
{
    return drop_hook.exchange(hook);
}

packet_serializer_hook set_packet_serializer_hook(packet_serializer_hook hook)
{
    return packet_hook.exchange(hook);
}

// ---- worker thread ----

void serializer_worker::run()
{
    thread_executor.store(current_executor_id());
    nt::set_priority_thread(nt::current_thread(), worker_priority);
    serializer_lock& core = owner->core;
    const std::vector<void*> handles{stop_event.handle(), wake_event.handle()};
    for (;;) {
        wait_for_handles(handles, infinite_ms, false);
        if (stop_requested())
            break;
        wake_event.reset();
        run_count.fetch_add(1, std::memory_order_relaxed);
        mutex_auto guard(&core.lock);
        if (owner->running) {
            serializer_worker* to_wake = run_queues(*owner, guard, thread_executor.load(), false);
            core.idle_mask |= 1u << number;
            guard.unlock();
            wake(to_wake);
        }
    }
    thread_executor.store(0);
}

}  // namespace cl
