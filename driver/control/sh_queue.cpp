// sh_queue.cpp: the ring writer, the backlog, and the shared area's life: it
// is allocated in shareable memory at the first open and freed by a job after
// the close, so that no writer can be inside it when it goes.
#include "driver/control/sh_queue.h"

#include <algorithm>
#include <cstring>

#include "platform/shared/memory.h"

// The kernel side of a shared area: the block and the mapping that the first
// opener received.
struct sh_queue::shared_area {
    uint8_t* block = nullptr;
    uint32_t mapped_length = 0;   // size + 8
    uint64_t user_address = 0;

    ~shared_area() { shared::free_shareable(block); }
};

namespace {

constexpr bool is_power_of_two(uint32_t v) { return v && !(v & (v - 1)); }

// The area is mapped into the process of the request once more (the program
// keeps one view of it, however often it is handed).
nt::status hand_area(const sh_queue::shared_area& a, nt::irp* request, uint64_t* user_address)
{
    shared::mdl* m = shared::allocate_mdl(a.block, a.mapped_length);
    if (!m)
        return nt::status::insufficient_resources;
    nt::status s = shared::map_to_requester(m, request, user_address);
    shared::free_mdl(m);
    return s;
}

}  // namespace

sh_queue::~sh_queue()
{
    job_list jobs;
    free(jobs, false);
    for (auto& job : jobs)
        job();
}

nt::status sh_queue::open(uint32_t size, nt::irp* request, uint64_t* user_address)
{
    if (open_flag.exchange(true)) {
        std::shared_ptr<shared_area> a;
        {
            cl::mutex_auto guard(&lock);
            a = area;
        }
        if (!a)
            return nt::status::unsuccessful;   // the first open has not finished yet
        return hand_area(*a, request, user_address);
    }
    if (!is_power_of_two(size) || size < sh_queue_min_size || size > sh_queue_max_size) {
        open_flag.store(false);
        return nt::status::invalid_parameter;
    }
    const size_t handed = request->descriptors.size();
    auto a = std::make_shared<shared_area>();
    a->mapped_length = size + sh_queue_header_size;
    a->block = static_cast<uint8_t*>(shared::allocate_shareable(a->mapped_length));
    nt::status s = a->block ? hand_area(*a, request, &a->user_address) : nt::status::insufficient_resources;
    if (!nt::success(s)) {
        open_flag.store(false);
        return s;
    }
    {
        cl::mutex_auto guard(&lock);
        if (!open_flag.load()) {
            // Closed again while the area was being made: it goes unused.
            guard.unlock();
            shared::withdraw_views(request, handed);
            return nt::status::unsuccessful;
        }
        area = a;
        // Both positions start at 0: the block comes zeroed.
        ring.write_position = reinterpret_cast<uint32_t*>(a->block);
        ring.read_position = reinterpret_cast<uint32_t*>(a->block + 4);
        ring.data = a->block + sh_queue_header_size;
        ring.mask = size - 1;
    }
    *user_address = a->user_address;
    return nt::status::success;
}

void sh_queue::free(job_list& jobs, bool unmap_allowed)
{
    std::shared_ptr<shared_area> closed;
    {
        cl::mutex_auto guard(&lock);
        if (!open_flag.exchange(false))
            return;
        backlog.clear();
        closed = std::move(area);
        ring = ring_descriptor{};
    }
    // The program's view goes with its own release or its end; the job frees
    // the driver's memory outside every lock.
    (void)unmap_allowed;
    if (closed)
        jobs.push_back([closed]() mutable { closed.reset(); });
}

uint32_t sh_queue::size()
{
    cl::mutex_auto guard(&lock);
    return ring.data ? ring.mask + 1 : 0;
}

bool ring_buffer_write(const ring_descriptor& ring, const void* bytes, uint32_t length)
{
    if (!ring.data)
        return false;
    const uint32_t size = ring.mask + 1;
    // The program writes the read position; the ring trusts it only as far as
    // it leaves between 0 and size bytes unread.
    const uint32_t w = std::atomic_ref<uint32_t>(*ring.write_position).load(std::memory_order_relaxed);
    const uint32_t r = std::atomic_ref<uint32_t>(*ring.read_position).load(std::memory_order_acquire);
    const uint32_t used = w - r;
    if (used > size || length > size - used)
        return false;
    const uint32_t off = w & ring.mask;
    const uint32_t first = std::min(length, size - off);
    const auto* p = static_cast<const uint8_t*>(bytes);
    std::memcpy(ring.data + off, p, first);
    if (length > first)
        std::memcpy(ring.data, p + first, length - first);
    // The program may read the record once it sees the new position.
    std::atomic_ref<uint32_t>(*ring.write_position).store(w + length, std::memory_order_release);
    return true;
}

bool sh_queue_put(sh_queue& q, const void* record, uint32_t length, bool keep)
{
    if (!q.is_open() || !q.ring.data)
        return false;
    while (!q.backlog.empty()) {
        const std::vector<uint8_t>& oldest = q.backlog.front();
        if (!ring_buffer_write(q.ring, oldest.data(), uint32_t(oldest.size())))
            break;
        q.backlog.pop_front();
    }
    if (q.backlog.empty() && ring_buffer_write(q.ring, record, length))
        return true;
    if (keep) {
        const auto* p = static_cast<const uint8_t*>(record);
        q.backlog.emplace_back(p, p + length);
    }
    return false;
}
