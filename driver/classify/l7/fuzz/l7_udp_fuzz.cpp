// l7_udp_fuzz.cpp: the UDP detector (every step, DNS answers into a private
// name cache, QUIC server names) over arbitrary datagram sequences.
#include <cstdlib>

#include "driver/classify/l7/fuzz/fuzz_script.h"
#include "driver/classify/l7/l7_detectors.h"
#include "driver/classify/l7/l7_protocols.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    rdns_cache cache;
    l7_udp_detector detector(&cache);
    for (const l7_fuzz::chunk& c : l7_fuzz::split(data, size)) {
        detector.detect(c.direction, c.bytes.data(), uint32_t(c.bytes.size()));
        if (detector.protocol_id() < 0 || detector.protocol_id() >= l7_protocol_count)
            std::abort();
    }
    if (cache.entries.size() > rdns_cache::max_entries)
        std::abort();
    return 0;
}
