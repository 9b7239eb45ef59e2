// lcg_random.h: the library's two linear congruential generators, shared by
// the nonces of the HTTP authentication and the server ids that mix into them.
#pragma once

#include <cstdint>

namespace cl {

// Sets both states; the library does it once when it loads. Until then the
// states come from the clock and the process at first use.
void lcg_seed(uint32_t a, uint32_t b);
// a = (a * 4096 + 150889) mod 714025; b = (b * 741 + 66037) mod 312500;
// the value is a * 312500 + b.
uint64_t lcg_next();

}  // namespace cl
