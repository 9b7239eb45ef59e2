// status.h: NDIS status codes as the filter driver sees them (the same
// numbers as kernel statuses), the NDIS handle, and the object header that
// leads every NDIS record a driver hands over.
#pragma once

#include <cstdint>

#include "platform/nt/status.h"

namespace ndis {

enum class status : int32_t {
    success = 0,
    pending = 0x103,
    failure = int32_t(0xC0000001),
    invalid_parameter = int32_t(0xC000000D),
    resources = int32_t(0xC000009A),
    not_supported = int32_t(0xC00000BB),
    bad_version = int32_t(0xC0010004),
    bad_characteristics = int32_t(0xC0010005),
};

inline constexpr bool success(status s) noexcept { return int32_t(s) >= 0; }
inline constexpr int32_t value(status s) noexcept { return int32_t(s); }
// A kernel status passed on unchanged (a name collision of the device).
inline constexpr status from_nt(nt::status s) noexcept { return status(nt::value(s)); }

// An opaque handle that NDIS hands out and takes back.
using handle = void*;

// Leads every record: which record it is, its revision and its size as the
// driver declares them.
struct object_header {
    uint8_t type = 0;
    uint8_t revision = 0;
    uint16_t size = 0;
};
inline constexpr bool header_is(const object_header& h, uint8_t type, uint8_t revision, uint16_t size) noexcept
{
    return h.type == type && h.revision == revision && h.size == size;
}

}  // namespace ndis
