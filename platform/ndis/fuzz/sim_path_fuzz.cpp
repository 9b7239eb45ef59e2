// sim_path_fuzz.cpp: the simulated path's answer to any frame that leaves
// on the wire: an answer, when there is one, is an IPv4 frame whose header
// length and total length match its bytes.
#include <cstdlib>

#include "platform/ndis/sim_path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ndis::sim_path_config path;
    path.routers = {{192, 168, 1, 1}, {203, 0, 113, 2}};
    path.far_end = {198, 51, 100, 10};
    // The fuzzer's bytes after an Ethernet header to the first router, with
    // the destination address put where a probe's is, so that most inputs
    // reach the answering code.
    ndis::frame f(14, 0);
    f[12] = 0x08;
    f.insert(f.end(), data, data + size);
    if (f.size() >= 14 + 20 && size > 0)
        for (int i = 0; i < 4; ++i)
            f[14 + 16 + i] = data[0] & 1 ? path.far_end[size_t(i)] : path.routers[1][size_t(i)];
    ndis::path_answer a;
    if (!ndis::sim_path_answer(path, f, a))
        return 0;
    const ndis::frame& r = a.bytes;
    if (r.size() < 14 + 20 + 8 || size_t(r[14 + 2] << 8 | r[14 + 3]) != r.size() - 14 || r[14] != 0x45)
        std::abort();
    return 0;
}
