// rtp_fuzz.cpp: RTCP compounds and RTP headers over arbitrary payloads, in
// exact-size buffers, with tracing on so that the SDES walk runs too.
#include <cstdlib>
#include <vector>

#include "driver/classify/l7/fuzz/fuzz_script.h"
#include "driver/classify/l7/rtp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    rtp_source_table table;
    table.trace = true;   // to a null tracer: the texts are built and dropped
    uint32_t time = 1;
    for (const l7_fuzz::chunk& c : l7_fuzz::split(data, size)) {
        const uint32_t n = uint32_t(c.bytes.size());
        if (!table.rtcp_parse(c.bytes.data(), n, time))
            table.rtp_check(c.bytes.data(), n, time, c.direction == 1);
        ++time;
    }
    return 0;
}
