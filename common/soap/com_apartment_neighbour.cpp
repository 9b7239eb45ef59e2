// com_apartment_neighbour.cpp: apartment initialisation that keeps nothing.
#include "common/soap/com_apartment_neighbour.h"

namespace cl::neighbour {

int32_t co_initialize_ex(void*, uint32_t)
{
    return 0;
}

void co_uninitialize()
{
}

}  // namespace cl::neighbour
