// net_talk.cpp: the LAN peer socket: the driver's exchange blocks leave as
// UDP broadcasts with TTL 1 from the block's port, and the peers' blocks to
// that port are drained.
#include <cstring>

#include "common/format/tformat.h"
#include "common/timer/global_timers.h"
#include "common/trace/tracer.h"
#include "dll/service/ping_executive.h"

namespace velkond {

namespace {

// Sends the driver's LAN blocks through one socket that is reopened whenever a record names
// another port. The ping executive's dispatch calls net_talk_send, which checks the record, calls
// net_talk_open if needed and broadcasts the block inside it. net_talk_port remembers the port in
// use and is set back to 0 when the executive starts. Received blocks are read only to empty the
// socket.
constexpr uint32_t lan_peer_min_record = 68;
constexpr uint32_t block_offset = 48;

}  // namespace

uint16_t net_talk_port = 0;

void net_talk_open(ping_executive& x, uint16_t port)
{
    cl::net_socket& s = x.net_talk_socket;
    // The old socket is closed first, so the new one can take its place in the same object. If
    // creation fails, net_talk_port keeps its old value and the next record for this port tries
    // again.
    s.close();
    if (!s.create(winsock::af_inet, winsock::sock_dgram, 0)) {
        cl::trace_write(&cl::msg_tracer, "net_talk socket create error\n");
        return;
    }
    if (!s.bind_v4(cl::ip_adr{}, port))
        cl::trace_format(&cl::msg_tracer, "net_talk socket bind error, port %?\n", port);
    if (!s.set_broadcast(true))
        cl::trace_write(&cl::msg_tracer, "net_talk socket set_bcast error\n");
    if (!s.set_ttl(1))
        cl::trace_write(&cl::msg_tracer, "net_talk socket set_ttl error\n");
    if (!s.set_dont_fragment(true))
        cl::trace_write(&cl::msg_tracer, "net_talk socket set_df error\n");
    if (!s.event_select(x.net_talk_event, uint32_t(winsock::fd_read)))
        cl::trace_write(&cl::msg_tracer, "net_talk socket event_select error!\n");
    cl::add_timer(&cl::fast_timer, &x.net_talk_job, [&x] { x.receive_net_talk(); }, x.net_talk_event, 0, false);
    net_talk_port = port;
}

void net_talk_send(ping_executive& x, const ping_header& h, const std::vector<uint8_t>& record)
{
    // This check comes before the reads at fixed offsets and keeps the later subtraction from
    // wrapping: a record of 68 bytes leaves room for a block of at most 20.
    if (record.size() < lan_peer_min_record) {
        cl::trace_write(&cl::msg_tracer, "net_talk block too short\n");
        return;
    }
    if (h.size_or_port != net_talk_port)
        net_talk_open(x, h.size_or_port);
    uint16_t block_length;
    std::memcpy(&block_length, &record[52], 2);
    // The block's own length, never past the record that holds it.
    if (block_length > record.size() - block_offset) {
        cl::trace_write(&cl::msg_tracer, "net_talk block too short\n");
        return;
    }
    cl::net_socket& s = x.net_talk_socket;
    const int n = s.send_to(&record[block_offset], block_length, h.destination, net_talk_port, 0);
    if (n == 0)
        cl::trace_format(&cl::error_tracer, "%?sendto: socket closed?\n", s.log_prefix());
    else if (n < 0 && s.last_error != winsock::wsaehostunreach)
        cl::trace_format(&cl::error_tracer, "%?sendto failed: %?\n", s.log_prefix(), s.error_text());
    else if (n > 0 && n != block_length)
        cl::trace_format(&cl::error_tracer, "%?sendto: incomplete send\n", s.log_prefix());
}

void ping_executive::receive_net_talk()
{
    // The event is reset before the read, so a datagram that arrives meanwhile sets it again and
    // is not missed.
    net_talk_event.reset();
    cl::dual_ip_adr sender;
    net_talk_socket.recv_from(net_talk_buffer.data(), int(net_talk_buffer.size()), sender, 0);
}

}  // namespace velkond
