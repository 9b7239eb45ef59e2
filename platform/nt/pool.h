// pool.h: kernel pool memory: tagged blocks of a pool type. Tests can make
// requests fail through a fault object.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nt {

enum class pool_type : uint32_t { non_paged = 0, paged = 1, non_paged_nx = 512 };

// Four characters as the kernel stores a tag: the first in the low byte.
inline constexpr uint32_t make_tag(const char (&t)[5]) noexcept
{
    return uint32_t(uint8_t(t[0])) | uint32_t(uint8_t(t[1])) << 8 | uint32_t(uint8_t(t[2])) << 16 |
           uint32_t(uint8_t(t[3])) << 24;
}

// Null when the pool has no room (or a fault object says so).
void* allocate_pool_with_tag(pool_type type, size_t bytes, uint32_t tag) noexcept;
void free_pool_with_tag(void* p, uint32_t tag) noexcept;
void free_pool(void* p) noexcept;

// Fault injection: asked before every request; the default fails nothing.
struct pool_faults {
    virtual bool fail(pool_type type, size_t bytes, uint32_t tag) { return false; }
protected:
    ~pool_faults() = default;
};
// Installs a fault object (null: none); returns the previous one.
pool_faults* set_pool_faults(pool_faults* faults) noexcept;

// What the pool holds now, for tests: blocks and bytes outstanding, and the
// type and tag of the last successful request.
struct pool_usage {
    uint64_t blocks = 0;
    uint64_t bytes = 0;
    uint64_t requests = 0;
    uint64_t failed = 0;
    pool_type last_type = pool_type::non_paged;
    uint32_t last_tag = 0;
};
pool_usage query_pool_usage() noexcept;

}  // namespace nt
