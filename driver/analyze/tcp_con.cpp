// tcp_con.cpp: the parts of the TCP connection record the analysis owns:
// its end for the binary table's report, the port's expected FTP data
// endpoints, the tracker's variables and the HTTP protocol test.
#include "driver/common/tcp_con.h"

#include <algorithm>

#include "common/trace/file_trace.h"
#include "driver/analyze/packet_dumps.h"
#include "driver/analyze/tcp_table.h"
#include "driver/control/driver_clock.h"

namespace {
tcp_vars vars_instance;
}

tcp_vars& the_tcp_vars()
{
    return vars_instance;
}

tcp_con::tcp_con() = default;

tcp_con::~tcp_con()
{
    // A connection dropped with its table (the port's disconnect) still
    // closes its dump file.
    if (dump_file)
        tcp_dump_close(*this, true);
    // Packets of it still queued in the layers below go on without it.
    tcp_con_forget_packets(*this);
}

void con_mark_for_report(tcp_con& con, uint64_t now_ms)
{
    con.expiry_ms = std::max(con.expiry_ms, now_ms + 5000);
    con.flags |= xcb_ended | xcb_changed;
}

uint64_t& tcp_table::ftp_data_expiry(ftp_side side, const ftp_endpoint& endpoint)
{
    // The server names its own (remote) endpoint; the client its local one.
    return (side == ftp_side::server ? ftp_remote : ftp_local)[endpoint];
}

uint64_t tcp_table::clock_ms()
{
    return global_driver_clock.milliseconds.load();
}

bool con_l7_is_http(const xcb_base& con)
{
    switch (con.l7_id()) {
    case 2: case 3: case 38: case 39: case 46: case 47: case 48: case 49: case 54: case 55: return true;
    default: return false;
    }
}
