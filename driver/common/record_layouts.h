// record_layouts.h: the sizes and layouts the filter needs before the
// records that fill them: the per-packet information area of every packet
// block, and the kernel's floating-point save area the "sizeof" report lists.
#pragma once

#include <cstddef>
#include <cstdint>

namespace record_layout {

// Every packet block reserves this much for its per-packet information.
inline constexpr size_t ts_info_size = 288;

// The kernel's floating-point save area on x64: one 32-bit word.
struct kfloating_save {
    uint32_t dummy;
};

}  // namespace record_layout
