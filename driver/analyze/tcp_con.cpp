// tcp_con.cpp: the TCP side of the analysis until TCP tracking lands:
// segments pass without a connection record.
#include "driver/common/tcp_con.h"

#include <algorithm>

bool tcp_packet_in(ts_analyze&, ts_info&)
{
    return true;
}

void con_mark_for_report(tcp_con& con, uint64_t now_ms)
{
    con.expiry_ms = std::max(con.expiry_ms, now_ms + 5000);
    con.flags |= xcb_ended;
}
