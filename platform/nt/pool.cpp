// pool.cpp: pool blocks over the host heap, with a small header that keeps
// the size, type and tag of each block. Kernel pool memory stays mapped after
// a release, and drivers rely on reading a block they released by mistake
// (to report the mistake); so released blocks wait in a short quarantine
// before the host heap gets them back. The pool knows its live blocks, so a
// release of anything else stops the system without reading that memory.
#include "platform/nt/pool.h"

#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "platform/nt/address_table.h"
#include "platform/nt/debug.h"

namespace nt {
namespace {
struct alignas(16) block_header {
    uint64_t bytes;
    uint32_t tag;
    uint32_t magic;
};
constexpr uint32_t live_magic = 0x4C4F4F50;   // "POOL"
constexpr uint32_t bad_pool_caller = 0xC2;

std::atomic<pool_faults*> faults{nullptr};
std::mutex usage_lock;
pool_usage usage;
// Released blocks not yet returned to the host heap (guarded by usage_lock).
constexpr size_t quarantine_blocks = 256;
std::deque<block_header*>* quarantine = new std::deque<block_header*>;   // lives until exit
// Blocks handed out and not yet released (guarded by usage_lock).
address_table* live = new address_table;   // lives until exit

uintptr_t key(const block_header* h) { return reinterpret_cast<uintptr_t>(h); }

[[noreturn]] void bad_release(const void* p, uint64_t kind, uint64_t detail)
{
    bug_check(bad_pool_caller, kind, uint64_t(reinterpret_cast<uintptr_t>(p)), detail, 0);
}

// Takes a live block out of the pool's books; the caller frees it. With a
// tag, the block must carry it. Stops the system on a block that is not live
// (released before, or never the pool's) and on a wrong tag.
block_header* retire(void* p, const uint32_t* tag) noexcept
{
    if (!p)
        bug_check(bad_pool_caller, 0x46, 0, 0, 0);
    auto* h = static_cast<block_header*>(p) - 1;
    block_header* oldest = nullptr;
    {
        std::unique_lock<std::mutex> g(usage_lock);
        if (!live->find(key(h)) || h->magic != live_magic) {
            g.unlock();
            bad_release(p, 0x7, 0);
        }
        if (tag && h->tag != *tag) {
            g.unlock();
            bad_release(p, 0x48, *tag);
        }
        live->erase(key(h));
        h->magic = 0;
        --usage.blocks;
        usage.bytes -= h->bytes;
        quarantine->push_back(h);
        if (quarantine->size() > quarantine_blocks) {
            oldest = quarantine->front();
            quarantine->pop_front();
        }
    }
    return oldest;
}
}  // namespace

void* allocate_pool_with_tag(pool_type type, size_t bytes, uint32_t tag) noexcept
{
    pool_faults* f = faults.load();
    if ((f && f->fail(type, bytes, tag)) || bytes > (size_t(1) << 40)) {
        std::lock_guard<std::mutex> g(usage_lock);
        ++usage.failed;
        return nullptr;
    }
    auto* h = static_cast<block_header*>(std::malloc(sizeof(block_header) + bytes));
    if (!h) {
        std::lock_guard<std::mutex> g(usage_lock);
        ++usage.failed;
        return nullptr;
    }
    h->bytes = bytes;
    h->tag = tag;
    h->magic = live_magic;
    {
        std::lock_guard<std::mutex> g(usage_lock);
        if (!live->insert(key(h), bytes)) {
            ++usage.failed;
            std::free(h);
            return nullptr;
        }
        ++usage.blocks;
        ++usage.requests;
        usage.bytes += bytes;
        usage.last_type = type;
        usage.last_tag = tag;
    }
    return h + 1;
}

void free_pool(void* p) noexcept { std::free(retire(p, nullptr)); }

void free_pool_with_tag(void* p, uint32_t tag) noexcept { std::free(retire(p, &tag)); }

pool_faults* set_pool_faults(pool_faults* f) noexcept { return faults.exchange(f); }

pool_usage query_pool_usage() noexcept
{
    std::lock_guard<std::mutex> g(usage_lock);
    return usage;
}

}  // namespace nt
