// tcp_table.h: what the analysis layer keeps for TCP beside a port's
// connection map: the expected FTP data endpoints, the message flags and the
// totals of the reorder queues.
#pragma once

#include <cstdint>
#include <map>

#include "driver/classify/l7/l7_ftp.h"
#include "driver/classify/l7/l7_interface.h"
#include "driver/common/tcp_con.h"

// What the analysis layer keeps for TCP beside the map: the expected FTP
// data endpoints (with expiry in ms), the two message flags and the limits
// of the reorder queues. It answers the FTP follow-up of the detectors.
struct tcp_table final : l7_owner {
    std::map<ftp_endpoint, uint64_t> ftp_local, ftp_remote;
    bool exhausted_reported = false;
    bool half_open_reported = false;
    uint64_t reorder_bytes = 0;        // payload bytes held by every queue of the port
    uint32_t reorder_segments = 0;
    uint64_t& ftp_data_expiry(ftp_side side, const ftp_endpoint& endpoint) override;
    uint64_t clock_ms() override;
};
