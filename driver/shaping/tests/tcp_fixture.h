// tcp_fixture.h: an analysis layer whose TCP segments are built field by
// field (sequence, acknowledgement, flags, window, options, payload) between
// the local host 192.168.1.10 and remote hosts, sent or received.
#pragma once

#include "driver/analyze/tests/analyze_fixture.h"
#include "driver/shaping/tcp_tracker.h"

namespace tcp_test {

using analyze_test::bytes;

struct segment {
    segment(uint32_t seq, uint32_t ack, uint8_t flags = tcp_ack, uint16_t window = 65535, bytes options = {},
            size_t payload = 0)
        : seq(seq), ack(ack), flags(flags), window(window), options(std::move(options)), payload(payload)
    {
    }
    uint32_t seq, ack;
    uint8_t flags;
    uint16_t window;
    bytes options;
    size_t payload;
};

// A frame between local port lport and remote host r (10.0.0.r) port 80;
// rx: sent by the remote host.
inline bytes segment_frame(bool rx, const segment& s, uint16_t lport = 5000, uint8_t r = 2)
{
    bytes t = packet_test::tcp_header(rx ? 80 : lport, rx ? lport : 80, s.seq, s.ack, s.flags, s.window, s.options);
    t.resize(t.size() + s.payload, 'x');
    const std::initializer_list<uint8_t> local{192, 168, 1, 10};
    bytes ip = rx ? packet_test::ipv4(6, t, {10, 0, 0, r}, local) : packet_test::ipv4(6, t, local, {10, 0, 0, r});
    bytes f = packet_test::ethernet(0x0800, ip);
    analyze_test::fix_ipv4_checksum(f);
    analyze_test::fix_transport_checksum(f);
    return f;
}

class tcp_fixture : public analyze_test::analyze_fixture {
protected:
    tcp_fixture()
    {
        the_tcp_vars() = tcp_vars{};
        connect();
    }

    static bytes frame(bool rx, const segment& s, uint16_t lport = 5000, uint8_t r = 2)
    {
        return segment_frame(rx, s, lport, r);
    }
    void tx(const segment& s, uint16_t lport = 5000, uint8_t r = 2) { send(frame(false, s, lport, r)); }
    void rx(const segment& s, uint16_t lport = 5000, uint8_t r = 2) { receive(frame(true, s, lport, r)); }

    tcp_con* con(uint16_t lport = 5000, uint8_t r = 2)
    {
        con_key k;
        k.remote = analyze_test::v4(10, 0, 0, r);
        k.local = analyze_test::v4(192, 168, 1, 10);
        k.remote_port = 80;
        k.local_port = lport;
        auto it = layer.tcp.find(k);
        return it == layer.tcp.end() ? nullptr : it->second;
    }

    // The local host opens a connection: SYN (isn 1000), SYN-ACK (isn
    // 5000), ACK.
    void handshake(uint16_t lport = 5000, uint8_t r = 2)
    {
        tx({1000, 0, tcp_syn}, lport, r);
        rx({5000, 1001, tcp_syn | tcp_ack}, lport, r);
        tx({1001, 5001, tcp_ack}, lport, r);
    }

    const protocol_stats& st() const { return layer.stats; }
};

}  // namespace tcp_test
