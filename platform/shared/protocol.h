// protocol.h: what the kernel-user shares carry between the driver and a user
// process besides the reply itself: the tags of the descriptors that go with
// a reply, and the bytes of the caller's memory that a request carries behind
// its fixed block.
#pragma once

#include <cstdint>

namespace shared {

// A memory view: the user side maps the memfd and adds the address of its
// view to the value the reply carries.
inline constexpr uint32_t tag_memory_view = 0x5648534b;   // "KSHV"
// An event: the user side binds the eventfd to the event handle it named.
inline constexpr uint32_t tag_event = 0x4548534b;         // "KSHE"

// Caller's memory behind a request's fixed block: this header, then the
// bytes that lay at `address` in the caller's address space. The driver reads
// them where the platform lets it read the caller's memory directly.
struct caller_bytes_header {
    uint64_t address;
    uint32_t length;
    uint32_t reserved;
};
static_assert(sizeof(caller_bytes_header) == 16);

}  // namespace shared
