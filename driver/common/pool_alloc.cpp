// pool_alloc.cpp: the guarded pool allocator and the allocation hooks. Each
// block carries its size, a front guard and a back guard, so that a release
// can tell a clean block from an overrun or a second release.
#include "driver/common/runtime.h"

#include <cstring>

#include "common/format/format_targets.h"
#include "common/format/tformat.h"
#include "common/trace/tracer.h"

namespace rt {
namespace {
constexpr uint32_t front_guard = 0xfdfdfdfd;
constexpr uint8_t back_guard_byte = 0xfc;
constexpr uint32_t freed_front = 0xfefefefe;
constexpr uint32_t old_freed_front = 0xfd00fd00;
constexpr size_t header_bytes = 16;
constexpr int pool_attempts = 33;
constexpr uint64_t page = 4096;

alloc_hooks hooks{simple_alloc, simple_free, simple_alloc_stats};

size_t pool_size(size_t n) noexcept { return n == 0 ? 33 : n + 32; }
// What a block counts for in "bytes allocated now".
uint64_t charged(uint64_t n) noexcept { return n > page ? (n + page - 1) / page * page : n; }

void raise_max(uint64_t& max, uint64_t now) noexcept
{
    if (now > max)
        max = now;
}
}  // namespace

pool_stats global_pool_stats;
nt::pool_type current_pool_type = nt::pool_type::non_paged;
uint32_t current_pool_tag = default_pool_tag;

void set_alloc_hooks(const alloc_hooks& h) noexcept { hooks = h; }
alloc_hooks current_alloc_hooks() noexcept { return hooks; }
alloc_hooks default_alloc_hooks() noexcept { return {simple_alloc, simple_free, simple_alloc_stats}; }

void* kernel_new(size_t bytes) noexcept { return hooks.alloc(bytes); }
void kernel_delete(void* p) noexcept { hooks.free(p); }
void kernel_alloc_stats(cl::tracer* list) { hooks.stats(list); }

void* nonpaged_alloc(pool_stats* stats, size_t n) noexcept
{
    size_t s = pool_size(n);
    uint8_t* block = nullptr;
    for (int i = 0; i < pool_attempts && !block; ++i)
        block = static_cast<uint8_t*>(nt::allocate_pool_with_tag(current_pool_type, s, current_pool_tag));
    if (!block) {
        {
            cl::mutex_auto g(&stats->lock);
            ++stats->failed_allocations;
            stats->failed_bytes += s;
        }
        cl::t1format(&cl::error_tracer, "%? for %u bytes failed\n").add("nonpaged_alloc", s);
        return nullptr;
    }
    {
        cl::mutex_auto g(&stats->lock);
        uint64_t r = charged(n);
        if (n > page) {
            stats->slack_now += r - n;
            raise_max(stats->slack_max, stats->slack_now);
        }
        stats->bytes_now += r;
        ++stats->held_now;
        stats->total_bytes += n;
        ++stats->total_allocations;
        raise_max(stats->bytes_max, stats->bytes_now);
        raise_max(stats->held_max, stats->held_now);
    }
    uint64_t size = n;
    std::memcpy(block, &size, 8);
    std::memcpy(block + 8, &front_guard, 4);
    std::memset(block + header_bytes + n, back_guard_byte, 4);
    std::memset(block + header_bytes, 0xce, n);
    return block + header_bytes;
}

void nonpaged_free(pool_stats* stats, void* p) noexcept
{
    if (!p)
        return;
    uint8_t* block = static_cast<uint8_t*>(p) - header_bytes;
    uint32_t front;
    uint64_t n;
    {
        cl::mutex_auto g(&stats->lock);
        std::memcpy(&front, block + 8, 4);
        std::memcpy(&n, block, 8);
        if (front == old_freed_front || front == freed_front) {
            trace_write_noflush(&cl::error_tracer, "double free\n");
            ++stats->trashed_signatures;
        } else if (front == front_guard) {
            static const uint8_t intact[4] = {back_guard_byte, back_guard_byte, back_guard_byte, back_guard_byte};
            if (std::memcmp(block + header_bytes + n, intact, 4) == 0) {
                uint64_t r = charged(n);
                stats->bytes_now -= r;
                if (n > page)
                    stats->slack_now -= r - n;
            } else {
                trace_write_noflush(&cl::error_tracer, "back signature trashed\n");
                ++stats->trashed_signatures;
            }
        } else {
            trace_write_noflush(&cl::error_tracer, "front signature trashed\n");
            ++stats->trashed_signatures;
        }
        --stats->held_now;
    }
    // A block released twice or with a damaged front guard has a size word
    // that cannot be trusted: releasing it again would corrupt the pool, so
    // it stays where it is. An overrun block is still whole and goes back.
    if (front != front_guard)
        return;
    std::memset(block, 0xfe, pool_size(n));
    nt::free_pool_with_tag(block, current_pool_tag);
}

void nonpaged_alloc_stats(pool_stats* stats, cl::tracer* list)
{
    std::string text;
    cl::basic_strformat<char>(text,
        "%? stats:\nbytes allocated now/max = %'u / %'u\nallocations held now/max = %'u / %'u\n"
        "bytes slack now/max = %'u / %'u\ntotal allocations = %'?\ntotal bytes allocated = %'?\n"
        "failed allocations = %'?\nfailed allocations bytes = %'?\ndelayed deallocations = %'?\n"
        "trashed signatures = %u\n\n")
        .add("nonpaged_alloc", stats->bytes_now, stats->bytes_max, stats->held_now, stats->held_max,
             stats->slack_now, stats->slack_max, stats->total_allocations, stats->total_bytes,
             stats->failed_allocations, stats->failed_bytes, uint64_t(0), stats->trashed_signatures);
    trace_write(list, text);
}

void* simple_alloc(size_t n) noexcept { return nonpaged_alloc(&global_pool_stats, n); }
void simple_free(void* p) noexcept { nonpaged_free(&global_pool_stats, p); }
void simple_alloc_stats(cl::tracer* list) { nonpaged_alloc_stats(&global_pool_stats, list); }

}  // namespace rt
