// com_apartment_neighbour.h: the least of the COM library that the SOAP call
// needs until the COM stand-in exists: initialising and uninitialising the
// calling thread's apartment. The document model here needs no apartment,
// so initialising always succeeds and keeps nothing.
#pragma once

#include <cstdint>

namespace cl::neighbour {

inline constexpr uint32_t coinit_apartmentthreaded = 0x2;

// S_OK (0) always.
int32_t co_initialize_ex(void* reserved, uint32_t flags);
void co_uninitialize();

}  // namespace cl::neighbour
