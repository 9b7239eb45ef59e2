// adapters_info.h: the hardware addresses of the machine's physical network
// adapters as one text, a stable fact of the system description.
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
// buffer of buffer_size bytes; false when the call fails or they do not fit
// (a machine without adapters gives true and an empty list).
bool get_adapters_info(uint32_t buffer_size, std::vector<adapter_record>& adapters);

// "<mac> " for each physical adapter, in adapter order or, with sorted, in
// byte order without repeats. Empty when the list cannot be had.
std::string adapters_info_text(bool sorted);
// The same over a given list.
std::string adapters_info_text_of(const std::vector<adapter_record>& adapters, bool sorted);

}  // namespace cl
#endif
