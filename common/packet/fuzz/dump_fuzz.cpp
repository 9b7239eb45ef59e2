// dump_fuzz.cpp: packet dumps of arbitrary frames in every form, the first
// bytes choosing the flags and the checksum state.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/packet/dump.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3 || size - 3 > cl::dump_buffer::capacity) return 0;
    static auto b = cl::dump_buffer_new();
    const uint32_t flags = uint32_t(data[0]) | uint32_t(data[1]) << 8;
    b->checksum_state = data[2] & 0x1F;
    b->captured = uint32_t(size - 3);
    std::memcpy(b->packet, data + 3, size - 3);
    const uint64_t time = 123456789;
    std::string out;
    cl::packet_dump(*b, out, flags, nullptr, (flags & 1) ? &time : nullptr);
    return 0;
}
