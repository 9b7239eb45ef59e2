// mb_status_fuzz.cpp: random WWAN status buffers, under each of the nine
// status codes and a few others, through the decoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver/ndis/mb_status.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte picks the code; the rest is the buffer, copied so that
    // a read past its end is seen.
    const uint32_t code = 0x40041000 + (data[0] & 0x0f);
    std::vector<uint8_t> buffer(data + 1, data + size);
    mb_status_result result;
    const bool known = mb_status_decode(code, buffer.empty() ? nullptr : buffer.data(), buffer.size(), result);
    if (!known && (!result.texts.empty() || result.error_rate))
        std::abort();   // a refused indication fills nothing
    if (result.error_rate && code != 0x4004100A)
        std::abort();
    return 0;
}
