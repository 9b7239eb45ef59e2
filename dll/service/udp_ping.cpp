// udp_ping.cpp: the UDP pingers (one per family) and the UDP ping request of
// the queue: connect once, report the local port, send empty datagrams.
#include "common/address/address_text.h"
#include "common/format/tformat.h"
#include "common/timer/global_timers.h"
#include "common/trace/tracer.h"
#include "dll/service/ping_executive.h"

namespace velkond {

udp_ping::udp_ping() : buffer(4096) {}

udp_ping::~udp_ping() { shut(); }

void udp_ping::shut()
{
    cl::cancel_timer(&receive_job, true);
    socket.close();
}

int udp_ping::open(bool v6)
{
    socket.name = v6 ? "upingv6" : "uping";
    if (!socket.create(v6 ? winsock::af_inet6 : winsock::af_inet, winsock::sock_dgram, winsock::ipproto_udp) ||
        !socket.set_dont_fragment(true) || !socket.event_select(event, uint32_t(winsock::fd_read)))
        return -1;
    state = 1;
    cl::add_timer(&cl::fast_timer, &receive_job, [this] { receive(); }, event, 0);
    return 0;
}

bool udp_ping::connect(const cl::dual_ip_adr& destination, uint16_t port)
{
    if (!socket.connect(destination, port)) {
        cl::trace_format(&cl::msg_tracer, "%?could not connect to %?, error %?, port=%?\n", socket.log_prefix(),
                         cl::dual_ip_to_string(destination), socket.last_error, port);
        return false;
    }
    uint16_t local_port = 0;
    socket.local_address(nullptr, &local_port);
    state = local_port;
    cl::trace_format(&cl::msg_tracer, "%?connected to local port %?\n", socket.log_prefix(), local_port);
    return true;
}

// The answers carry nothing for user mode (the driver times them in its
// packet path); the connected socket takes datagrams of its peer alone.
void udp_ping::receive()
{
    if (socket.handle == winsock::invalid_socket) {
        cl::trace_format(&cl::msg_tracer, "socket %? not open, removing callback\n", socket.name);
        cl::cancel_timer(&receive_job, false);
        return;
    }
    event.reset();
    socket.recv(buffer.data(), int(buffer.size()), 0);
}

void ping_executive::udp_ping_request(const ping_header& h)
{
    const bool v4 = h.destination.is_ipv4();
    udp_ping& p = v4 ? pinger_v4 : pinger_v6;
    if (p.state <= 1 && p.connect(h.destination, udp_ping_port) && p.state > 1)
        send_u16(v4 ? "udp_register" : "udp_register6", p.state);
    if (!(p.socket.flags & cl::net_socket::flag_connected))
        return;
    p.socket.set_ttl(h.ttl);
    const uint8_t nothing = 0;
    p.socket.send_to(&nothing, 0, h.destination, udp_ping_port, 0);
}

}  // namespace velkond
