// adapters_info.h: the hardware addresses of the machine's physical network
// adapters as one text, a stable fact of the system description.
#pragma once

#include <string>
#include <vector>

#include "common/sync/build.h"

#if !KORVALUNE_KERNEL
#include "common/system/ip_helper_neighbour.h"

namespace cl {

// "<mac> " for each physical adapter, in adapter order or, with sorted, in
// byte order without repeats. Empty when the list cannot be had.
std::string adapters_info_text(bool sorted);
// The same over a given list.
std::string adapters_info_text_of(const std::vector<adapter_record>& adapters, bool sorted);

}  // namespace cl
#endif
