// l7_tcp_fuzz.cpp: the TCP detector (every step, the HTTP and FTP
// follow-ups) over arbitrary two-direction scripts; the protocol id stays
// in the table and a finished detector changes nothing.
#include <cstdlib>
#include <map>

#include "driver/classify/l7/fuzz/fuzz_script.h"
#include "driver/classify/l7/l7_detectors.h"
#include "driver/classify/l7/l7_protocols.h"

namespace {
struct owner : l7_owner {
    std::map<ftp_endpoint, uint64_t> tables[2];
    uint64_t& ftp_data_expiry(ftp_side side, const ftp_endpoint& e) override { return tables[int(side)][e]; }
    uint64_t clock_ms() override { return 1; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    owner o;
    l7_tcp_detector detector(&o);
    for (const l7_fuzz::chunk& c : l7_fuzz::split(data, size)) {
        const bool was_finished = detector.is_finished();
        const int before = detector.protocol_id();
        const bool changed = detector.detect(c.direction, c.bytes.data(), uint32_t(c.bytes.size()));
        if (was_finished && (changed || detector.protocol_id() != before))
            std::abort();
        if (detector.protocol_id() < 0 || detector.protocol_id() >= l7_protocol_count)
            std::abort();
    }
    return 0;
}
