// frame_request_fuzz.cpp: the frame tool's requests as nthost reads them,
// from any bytes; a request that parses encodes back to the same bytes.
#include <cstdlib>
#include <cstring>

#include "platform/ndis/frame_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ndis::frame_request r;
    if (!ndis::parse_frame_request(data, size, r))
        return 0;
    std::vector<uint8_t> again = ndis::encode_frame_request(r);
    if (again.size() != size + 4 || std::memcmp(again.data() + 4, data, size) != 0)
        std::abort();
    return 0;
}
