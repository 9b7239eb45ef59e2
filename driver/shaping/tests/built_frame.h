// built_frame.h: the frame a port builds for its window limiter (Ethernet
// and IPv4 headers filled, the payload behind them), for the tests and fuzz
// targets that stand in for the port.
#pragma once

#include <cstdint>
#include <cstring>

#include "common/address/address.h"
#include "common/packet/checksum.h"
#include "common/packet/transfer_block.h"
#include "driver/common/ts_info.h"

namespace wlimit_test {

// Null when memory is short.
inline cl::transfer_block* built_frame(const cl::dual_ip_adr& source, const cl::dual_ip_adr& destination,
                                       uint8_t protocol, uint8_t hop_limit, uint32_t payload_length,
                                       uint8_t** payload)
{
    const uint32_t size = 34 + payload_length;
    cl::transfer_block* b = cl::transfer_block_new(size, 1, ts_info_area_size, 0);
    if (!b)
        return nullptr;
    uint8_t* p = b->own_data();
    std::memset(p, 0, size);
    p[12] = 0x08;
    uint8_t* ip = p + 14;
    ip[0] = 0x45;
    ip[2] = uint8_t((size - 14) >> 8);
    ip[3] = uint8_t(size - 14);
    ip[6] = 0x40;
    ip[8] = hop_limit;
    ip[9] = protocol;
    std::memcpy(ip + 12, source.b.data() + 12, 4);
    std::memcpy(ip + 16, destination.b.data() + 12, 4);
    const uint16_t sum = cl::inet_checksum(0, ip, 20);
    std::memcpy(ip + 10, &sum, 2);
    b->spans()[0] = {p, size};
    b->set_span_count(1);
    b->set_length(size);
    b->set_fill_length(size);
    *payload = p + 34;
    return b;
}

}  // namespace wlimit_test
