// l7_script.h: test helpers that play two-direction byte scripts into a
// detector and build binary payloads from readable pieces.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "driver/classify/l7/l7_detectors.h"

namespace l7_test {

inline constexpr int out = l7_sent;
inline constexpr int in = l7_received;

struct chunk {
    int direction;
    std::string bytes;
};

// What a detector reports after a script.
struct outcome {
    int id = 0;
    bool finished = false;
    bool last_result = false;   // detect's answer to the last chunk
    int true_results = 0;       // how many calls answered true
    std::string data, host;
};

inline outcome play(l7_interface& detector, const std::vector<chunk>& script)
{
    outcome o;
    for (const chunk& c : script) {
        o.last_result =
            detector.detect(c.direction, reinterpret_cast<const uint8_t*>(c.bytes.data()), uint32_t(c.bytes.size()));
        o.true_results += o.last_result;
    }
    o.id = detector.protocol_id();
    o.finished = detector.is_finished();
    o.data = detector.protocol_data();
    o.host = detector.host_name();
    return o;
}

// Bytes from a list of values 0 to 255.
inline std::string bytes(std::initializer_list<int> values)
{
    std::string s;
    for (int v : values)
        s += char(uint8_t(v));
    return s;
}

inline std::string be16(uint32_t v)
{
    return bytes({int(v >> 8 & 0xFF), int(v & 0xFF)});
}
inline std::string be32(uint32_t v)
{
    return be16(v >> 16) + be16(v & 0xFFFF);
}
inline std::string le16(uint32_t v)
{
    return bytes({int(v & 0xFF), int(v >> 8 & 0xFF)});
}
inline std::string le32(uint32_t v)
{
    return le16(v & 0xFFFF) + le16(v >> 16);
}

// An analysis-layer owner for the FTP follow-up: the two expected-data
// tables and a clock the test sets.
struct owner_fixture : l7_owner {
    std::map<ftp_endpoint, uint64_t> tables[2];   // by ftp_side
    uint64_t now = 5000;
    uint64_t& ftp_data_expiry(ftp_side side, const ftp_endpoint& endpoint) override
    {
        return tables[int(side)][endpoint];
    }
    uint64_t clock_ms() override { return now; }
};

inline ftp_endpoint endpoint(int a, int b, int c, int d, uint16_t port)
{
    ftp_endpoint e;
    e.address = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, uint8_t(a), uint8_t(b), uint8_t(c), uint8_t(d)};
    e.port = port;
    return e;
}

}  // namespace l7_test
