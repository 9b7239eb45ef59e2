// rtp.h: RTP and RTCP recognition for UDP payloads that layer-7 detection
// left unclaimed: a port's table of RTP sources by SSRC with the sequence
// tracking of RFC 3550 appendix A.1, fed by RTP packets and RTCP reports.
#pragma once

#include <cstdint>
#include <map>

namespace cl {
class tracer;
}

struct rtp_source {
    uint32_t max_seq = 0;       // highest sequence number seen
    int32_t cycles = 0;         // wrap-arounds times 65536
    uint32_t base_seq = 0;
    uint32_t bad_seq = 0;       // would confirm a restart; 65537 when none
    uint32_t probation = 0;     // packets still needed before the source counts
    uint64_t received = 0;
    uint64_t rtcp_packets = 0;
    uint64_t bytes = 0;
    uint64_t rtcp_bytes = 0;
    uint32_t first_time = 0;    // ms, as the caller gives them
    uint32_t last_time = 0;
    uint32_t last_rtp_time = 0;
    uint32_t last_rtp_timestamp = 0;
    bool rtcp_seen = false;
    bool initialised = false;
};

// One port's sources; used on the port's serializer, no lock.
class rtp_source_table {
public:
    // True when the payload is a valid RTCP compound packet.
    bool rtcp_parse(const uint8_t* payload, uint32_t length, uint32_t time);
    // True when the payload is a valid RTP packet of a source that counts;
    // strict: only sources already known (from RTCP or earlier RTP) count.
    bool rtp_check(const uint8_t* payload, uint32_t length, uint32_t time, bool strict);
    rtp_source& find_or_add(uint32_t ssrc);
    // Whether the packet counts.
    bool update(rtp_source& source, const uint8_t* header, uint32_t length, uint32_t time);
    // Traces the chunks and items of an SDES body.
    void sdes_print(const uint8_t* body, uint32_t length, uint32_t chunks);

    std::map<uint32_t, rtp_source> sources;
    bool trace = false;             // the global variable rtp_trace
    cl::tracer* out = nullptr;      // where traces go while trace is on
};
