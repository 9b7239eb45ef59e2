// serializer.h: the layer that runs all work of one port one item at a time:
// inline on the submitting thread or DPC while it is idle, otherwise queued
// for whoever holds it or for one of its worker threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/sync/event.h"
#include "common/sync/mutex_auto.h"
#include "common/timer/base_timer.h"
#include "common/timer/thread_obj.h"
#include "driver/common/old_connection.h"

namespace cl {

class serializer;

// A callback run on the serializer: (data, argument).
using serializer_callback = void (*)(void* data, uintptr_t argument);

// What an item runs.
enum class serializer_kind : int32_t {
    send = 0,         // first link's send, at DISPATCH_LEVEL
    receive = 2,      // second link's receive, at DISPATCH_LEVEL
    call = 4,         // function (data, argument), at the IRQL found
    schedule = 5,     // function (data, argument), at DISPATCH_LEVEL
    connect = 7,      // second link's connect with a null message
    disconnect = 8,   // second link's disconnect with a null message
    notify = 9,       // first link's notify (data, argument)
};

// How a submission runs.
enum class serializer_mode : int32_t {
    queue_and_run = 0,    // queue; an idle serializer is run by the submitter
    run_if_idle = 1,      // free and nothing queued: run it at once, unqueued; else queue it
    queue_and_wake = 2,   // queue and wake the lowest-numbered idle worker
};

enum class serializer_queue_id : int32_t {
    schedule,   // callbacks of the scheduler layer
    general,    // general callbacks; never run by a bounded runner
    main,       // packets, indications and commands
};

// One unit of work, kept by value in the queues.
struct serializer_item {
    void* data = nullptr;             // the packet, the callback's data, the notify type
    serializer_callback function = nullptr;
    uintptr_t argument = 0;           // the notify value for notify items
    old_connection* first_link = nullptr;
    old_connection* second_link = nullptr;
    serializer_kind kind = serializer_kind::call;
    // Called with (data, argument) instead of function when the item is
    // dropped unrun (stopped serializer), so that work a caller waits for is
    // completed; null: the item is dropped silently.
    serializer_callback abandon = nullptr;
};

// A FIFO of items over a ring that only grows: once it has room, queueing
// allocates nothing.
class serializer_fifo {
public:
    bool empty() const { return count == 0; }
    size_t size() const { return count; }
    void push_back(const serializer_item& item);
    serializer_item pop_front();
    // Removes every item that matches, keeping the order of the rest;
    // returns how many were removed.
    template <typename Match>
    size_t remove_if(Match match);
    // Moves every item into out (appended in order) and empties the queue.
    void take_all(std::vector<serializer_item>& out);

private:
    std::vector<serializer_item> ring;   // size is a power of two, or 0
    size_t head = 0;
    size_t count = 0;
};

// A worker thread of a serializer (priority 31).
class serializer_worker : public thread_obj {
public:
    serializer_worker(serializer* owner, uint32_t number) : owner(owner), number(number) {}
    ~serializer_worker() override = default;

    void run() override;
    // Sets the stop event without waiting (stop_thread waits).
    void request_end() { stop_event.set(); }

    event wake_event;
    serializer* const owner;
    const uint32_t number;
    uint64_t runs() const { return run_count.load(); }
    // The executor id of the thread while it runs; 0 otherwise.
    uint64_t executor() const { return thread_executor.load(); }

private:
    std::atomic<uint64_t> run_count{0};
    std::atomic<uint64_t> thread_executor{0};
};

// The executor state of a serializer; everything here and the serializer's
// running byte are guarded by lock, which is never held while an item runs.
// Owner and busy are taken under lock, but the owner gives them up without
// it; queued lets it see whether anyone left work behind.
class serializer_lock {
public:
    serializer_lock() = default;
    serializer_lock(const serializer_lock&) = delete;
    serializer_lock& operator=(const serializer_lock&) = delete;

    // The one-shot job on the "fast" timer: starts every worker's thread.
    void start_workers();

    uint32_t idle_mask = 0;   // bit i: worker i is idle and may be woken
    std::vector<std::unique_ptr<serializer_worker>> workers;
    uint32_t worker_count = 0;
    timer_handle start_job{nullptr};
    serializer_fifo schedule_queue;
    serializer_fifo general_queue;
    serializer_fifo main_queue;
    uint64_t main_queue_packet_bytes = 0;   // bytes of the packets waiting in main_queue
    lock_type lock{};
    std::atomic<uint64_t> owner{0};   // executor that holds the serializer; 0 when none
    std::atomic<uint8_t> busy{0};
    // Items in the three queues, and a submission that is about to queue
    // one: raised (under lock) before busy is read, so that an owner that
    // lets go without the lock sees either the work or no owner is seen.
    std::atomic<size_t> queued{0};
};

class serializer final : public old_connection {
public:
    // worker_threads is the global setting of that name (0: by the number of
    // processors). The worker threads are started by a one-shot job on the
    // given timer (the driver's "fast" timer), so always at PASSIVE_LEVEL.
    serializer(uint32_t worker_threads, base_timer* start_timer);
    virtual ~serializer();

    void send(transfer_block* pkt) override;
    void receive(transfer_block* pkt) override;
    void connect(message* msg) override;
    void disconnect(message* msg) override;
    void notify(uint64_t type, uint64_t value) override;

    serializer_lock core;
    uint64_t ticks_per_10ms = 1;   // of the high-resolution clock
    uint8_t running = 0;           // 1 until serializer_shutdown; under core.lock
};

// The number of worker threads for a worker_threads setting (0: automatic)
// on a machine with that many processors: 1 to 32.
uint32_t serializer_worker_count(uint32_t worker_threads, uint32_t processors) noexcept;

// Submissions. On a stopped serializer they run nothing: packets are
// released and an item's abandon callback is called.
void serializer_enqueue(serializer* s, serializer_mode mode, serializer_item item, serializer_queue_id queue);
void serializer_post(serializer* s, serializer_mode mode, serializer_callback function, void* data,
                     uintptr_t argument, serializer_callback abandon = nullptr);
void serializer_post_schedule(serializer* s, serializer_mode mode, serializer_callback function, void* data,
                              uintptr_t argument, serializer_callback abandon = nullptr);
// Text and binary commands: function (chain, command) on the main queue.
// abandon (chain, command) completes the command's request with a failure
// when the serializer stops before it ran (the caller would wait for ever).
void serializer_post_command(serializer* s, serializer_mode mode, serializer_callback function, void* chain,
                             void* command, serializer_callback abandon);

// Ownership.
bool serializer_in_owner(serializer* s);
// Early release by a layer that is about to hand a packet to the adapter
// connection: wakes a worker for any work queued and clears busy, keeping the
// owner identity.
void serializer_wake_worker(serializer* s);
// Takes the serializer back after serializer_wake_worker; false when another
// executor has taken over meanwhile.
bool serializer_enter_if_owner(serializer* s);

// Removes the queued items of one queue whose kind, function, data and
// argument all match (nothing is run or abandoned); returns the count.
size_t serializer_cancel_posted(serializer* s, serializer_queue_id queue, serializer_kind kind,
                                serializer_callback function, void* data, uintptr_t argument);
// Stops the serializer: later submissions are dropped, queued items are
// dropped unrun (packets released, abandon callbacks called), the worker
// threads are stopped.
void serializer_shutdown(serializer* s);

// Packets waiting in a serializer's main queue at most; a packet beyond the
// bound is dropped. They wait only while another executor holds the
// serializer, so the bound is only reached by a holder that does not come
// back (about 50 ms of full frames at 1 Gbit/s).
inline constexpr size_t max_queued_packets = 4096;
// Bytes of the packets waiting in a serializer's main queue at most (a
// packet beyond it is dropped as well): large-send packets of 64 KB would
// otherwise let 4096 of them hold 256 MB.
inline constexpr uint64_t max_queued_packet_bytes = 16u << 20;

// Counts a packet the serializer drops unrun (a stopped serializer, a full
// queue, no layer to hand it to), sent or received; installed at the
// driver's start by the ports, which keep the packet counters. Returns the
// previous hook.
using packet_drop_hook = void (*)(bool sent);
packet_drop_hook set_packet_drop_hook(packet_drop_hook hook);

// Stores a packet's serializer in its per-packet record; installed by the
// packet layers, which own that record. Returns the previous hook.
using packet_serializer_hook = void (*)(transfer_block* pkt, serializer* s);
packet_serializer_hook set_packet_serializer_hook(packet_serializer_hook hook);

template <typename Match>
size_t serializer_fifo::remove_if(Match match)
{
    size_t kept = 0, mask = ring.size() - 1;
    for (size_t i = 0; i < count; ++i) {
        serializer_item& item = ring[(head + i) & mask];
        if (match(item))
            continue;
        if (kept != i)
            ring[(head + kept) & mask] = item;
        ++kept;
    }
    size_t removed = count - kept;
    count = kept;
    return removed;
}

}  // namespace cl
