// rfc822_fuzz.cpp: header blocks and bodies from arbitrary bytes, fed in
// pieces whose sizes the input chooses.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/msg/rfc822.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    cl::rfc822_msg m;
    m.body_limit = 4096;
    const size_t step = data[0] % 64 + 1;
    for (size_t at = 1; at < size; at += step) {
        std::vector<uint8_t> piece(data + at, data + std::min(size, at + step));
        m.feed(piece.data(), piece.size(), nullptr);
    }
    for (size_t i = 0; i < m.header_count(); ++i) cl::rfc822_scan_params(m.header_value(i, true), "boundary");
    m.get_header("content-type");
    return 0;
}
