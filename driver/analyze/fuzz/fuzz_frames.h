// fuzz_frames.h: the frames of a fuzz input as the frame fuzz targets read
// them: each a little-endian 16-bit length (cut to what is left), a mode
// byte and the frame's bytes, copied into a transfer block of its own and
// parsed; `take` gets the block and the mode.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/packet/transfer_block.h"
#include "driver/common/ts_info.h"

// A transfer block of its own holding a copy of the frame, parsed; null
// when memory is short.
inline cl::transfer_block* fuzz_frame_block(const uint8_t* frame, size_t n)
{
    cl::transfer_block* b = cl::transfer_block_new(uint32_t(n), 1, ts_info_area_size, 0);
    if (!b)
        return nullptr;
    std::memcpy(b->own_data(), frame, n);
    b->spans()[0] = cl::tb_span{b->own_data(), n};
    b->set_span_count(1);
    b->set_length(n);
    b->set_fill_length(uint32_t(n));
    ts_info_parse_frame(b);
    return b;
}

template <class Take>
void for_each_fuzz_frame(const uint8_t* data, size_t size, Take&& take)
{
    size_t at = 0;
    while (at + 3 <= size) {
        const size_t n = std::min<size_t>(size_t(data[at] | data[at + 1] << 8), size - at - 3);
        const uint8_t mode = data[at + 2];
        const uint8_t* frame = data + at + 3;
        at += 3 + n;
        if (cl::transfer_block* b = fuzz_frame_block(frame, n))
            take(b, mode);
    }
}
