// bench_bmp.h: the header and row size of the 24-bit bottom-up BMP files
// that the skin benchmarks write.
#pragma once

#include <cstdint>
#include <string>

namespace skin_bench {

// Bytes per stored row: three per pixel, padded to four.
inline uint32_t bmp24_row_bytes(int32_t width)
{
    return (uint32_t(width) * 3 + 3) / 4 * 4;
}

// File and info header of a width × height picture; its rows follow.
inline std::string bmp24_header(int32_t width, int32_t height)
{
    std::string f = "BM";
    auto put = [&](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) f += char(v >> (8 * i) & 0xFF);
    };
    put(54 + bmp24_row_bytes(width) * uint32_t(height), 4);
    put(0, 4);
    put(54, 4);
    put(40, 4);
    put(uint32_t(width), 4);
    put(uint32_t(height), 4);
    put(1, 2);
    put(24, 2);
    for (int i = 0; i < 6; ++i) put(0, 4);
    return f;
}

}  // namespace skin_bench
