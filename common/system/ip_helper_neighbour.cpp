// ip_helper_neighbour.cpp: stands in for the IP Helper's adapter list until
// the networking stand-in provides it: a machine without adapters.
#include "common/system/ip_helper_neighbour.h"

#if !KORVALUNE_KERNEL
namespace cl {

bool get_adapters_info(uint32_t, std::vector<adapter_record>& adapters)
{
    adapters.clear();
    return true;
}

}  // namespace cl
#endif
