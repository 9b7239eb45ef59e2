// ip_helper_neighbour.h: what the system description asks of the IP Helper
// (GetAdaptersInfo): the machine's adapters with type, hardware address and
// description.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/sync/build.h"

#if !KORVALUNE_KERNEL
namespace cl {

struct adapter_record {
    uint32_t type = 0;             // 6 Ethernet, 9 token ring, 71 IEEE 802.11
    uint32_t address_length = 0;
    uint8_t address[8] = {};
    std::string description;
};

// The adapters in the system's order, as GetAdaptersInfo gives them into a
// buffer of buffer_size bytes; false when the call fails or they do not fit.
bool get_adapters_info(uint32_t buffer_size, std::vector<adapter_record>& adapters);

}  // namespace cl
#endif
