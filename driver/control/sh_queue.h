// sh_queue.h: a ring-buffer queue in memory that the driver shares with the
// one user process that opened it (a kernel-user share of kind queue): the
// driver appends whole records and advances the write position, the program
// reads them and advances the read position, without a call into the driver.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "common/sync/mutex_auto.h"
#include "driver/common/runtime.h"
#include "platform/nt/io.h"

// The shared area as the program sees it: the write position at 0 (total
// bytes ever written, wrapping at 2^32), the read position at 4 (total bytes
// ever consumed), then `size` bytes of ring; byte n of the stream lies at
// data[n mod size].
inline constexpr uint32_t sh_queue_header_size = 8;
// Sizes a program may ask for: a power of two in this range.
inline constexpr uint32_t sh_queue_min_size = 16;
inline constexpr uint32_t sh_queue_max_size = 16u << 20;

// Where a writer finds the ring: the data, the two positions inside the
// shared area, and size - 1 as the index mask.
struct ring_descriptor {
    uint8_t* data = nullptr;
    uint32_t* write_position = nullptr;
    uint32_t* read_position = nullptr;
    uint32_t mask = 0;
};

class sh_queue : public rt::pool_object {
public:
    using job_list = std::vector<std::function<void()>>;

    sh_queue() = default;
    ~sh_queue();
    sh_queue(const sh_queue&) = delete;
    sh_queue& operator=(const sh_queue&) = delete;

    // Held by every writer around sh_queue_put, and by free.
    cl::lock_type lock{};

    // Producers test this without the lock before they build a record: a
    // queue that nobody opened is not fed.
    bool is_open() const noexcept { return open_flag.load(std::memory_order_acquire); }

    // The open request (the kernel-user table found the queue and passes the
    // size the program asked for): the first open allocates a shared area of
    // that size and maps it into the requesting process; a later one hands
    // the same area again. `user_address` receives the reply's value.
    // invalid_parameter for a size that is no power of two in range; the
    // queue stays closed when the first open fails.
    nt::status open(uint32_t size, nt::irp* request, uint64_t* user_address);
    // Closes the queue: records in the backlog are dropped, and a job that
    // frees the shared area is appended to `jobs` (the table runs it after
    // releasing its lock). Nothing happens when the queue is not open.
    void free(job_list& jobs, bool unmap_allowed);

    // Under `lock`: the ring (null data while closed) and the records that did
    // not fit, oldest first.
    ring_descriptor ring;
    std::deque<std::vector<uint8_t>> backlog;

    // Bytes of the shared area's ring, 0 while closed (tests).
    uint32_t size();

    // The kernel side of the shared area (its block and the first opener's
    // mapping).
    struct shared_area;

private:
    std::atomic<bool> open_flag{false};
    std::shared_ptr<shared_area> area;   // under `lock`; null while closed
};

// Writes one record if it fits whole (the ring never overwrites unread
// bytes). A read position that claims more unread bytes than the ring holds
// is not believed: nothing is written.
bool ring_buffer_write(const ring_descriptor& ring, const void* bytes, uint32_t length);
// Appends a record; the caller holds the queue's lock. True when the record
// went into the ring now. Records held back earlier go first; with `keep` a
// record that does not fit is held back for a later put. A closed queue
// drops every record.
bool sh_queue_put(sh_queue& queue, const void* record, uint32_t length, bool keep);
