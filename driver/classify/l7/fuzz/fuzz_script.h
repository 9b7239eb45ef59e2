// fuzz_script.h: splits a fuzz input into two-direction chunks (a header
// byte whose bit 0 is the direction, a 16-bit little-endian length, the
// bytes, cut to what is left), each copied to a buffer of its exact size
// so that a read past its end is seen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace l7_fuzz {

struct chunk {
    int direction;
    std::vector<uint8_t> bytes;
};

inline std::vector<chunk> split(const uint8_t* data, size_t size)
{
    std::vector<chunk> out;
    size_t at = 0;
    while (at + 3 <= size) {
        const int direction = data[at] & 1;
        size_t n = size_t(data[at + 1]) | size_t(data[at + 2]) << 8;
        at += 3;
        if (n > size - at)
            n = size - at;
        if (n == 0)
            continue;   // detectors are never called without payload
        out.push_back({direction, std::vector<uint8_t>(data + at, data + at + n)});
        at += n;
    }
    return out;
}

}  // namespace l7_fuzz
