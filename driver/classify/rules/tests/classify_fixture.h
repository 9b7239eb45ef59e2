// classify_fixture.h: helpers of the classification tests: packets crafted
// as bytes and filled into their per-packet record as the analysis layer
// fills it, a port record, the global settings object for the switches,
// and a reply collected through a tracer list.
#pragma once

#include <cstring>
#include <memory>
#include <string>

#include "common/ini/cached_ini.h"
#include "common/ini/tests/memory_storage.h"
#include "common/packet/headers.h"
#include "common/packet/tests/packet_builder.h"
#include "common/text/convert.h"
#include "common/timer/passive_timer.h"
#include "common/trace/string_trace.h"
#include "common/trace/tracer.h"
#include "driver/analyze/ts_analyze.h"
#include "driver/classify/rules/analysis_access.h"
#include "driver/classify/rules/traffic_filter.h"
#include "driver/control/global_settings.h"
#include "platform/machine/test_root.h"
#include "platform/nt/clock.h"

namespace classify_test {

using packet_test::bytes;

inline std::string utf8(const std::u16string& text) { return cl::to_multibyte(cl::cp_utf8, text); }
inline std::u16string wide(const std::string& text) { return cl::to_wide(cl::cp_utf8, text); }

// A packet block holding an Ethernet frame of the bytes (the IP header
// first) with its record: parsed as the packet entry parses it and stamped
// as the analysis layer stamps it (direction, IP-valid and fragment marks,
// addresses, TTL, TOS), without a connection.
class packet {
public:
    explicit packet(const bytes& ip, bool received = false, uint16_t ether_type = 0, uint16_t vlan_word = 0)
    {
        if (ether_type == 0)
            ether_type = !ip.empty() && ip[0] >> 4 == 6 ? cl::ether_type_ipv6 : cl::ether_type_ipv4;
        bytes frame(14, 0);
        frame[12] = uint8_t(ether_type >> 8);
        frame[13] = uint8_t(ether_type);
        frame.insert(frame.end(), ip.begin(), ip.end());
        block = cl::transfer_block_new(uint32_t(frame.size()), 1, 512, 0);
        block->append(frame.data(), uint32_t(frame.size()));
        block->pkt.vlan_tag = vlan_word;
        ts_info_parse_frame(block);
        record = ts_info_of(block);
        stamp(*record, received);
    }
    ~packet()
    {
        if (block)
            block->release();
    }
    packet(const packet&) = delete;
    packet& operator=(const packet&) = delete;

    ts_info& info() { return *record; }
    // Hands the block to a class queue, which releases it.
    cl::transfer_block* give_away()
    {
        cl::transfer_block* b = block;
        block = nullptr;
        return b;
    }

private:
    static void stamp(ts_info& t, bool received)
    {
        t.set_ping_kind(ping_kind_none);
        t.flags = received ? tsf_received : 0;
        const cl::packet_info& h = t.entry.parse;
        if (!h.ip_header || h.error() || !(h.is_ipv4() || h.is_ipv6()))
            return;
        const uint8_t* ip = h.ip_header;
        t.flags |= tsf_ip_valid | (h.is_fragment() ? tsf_fragment : 0);
        if (h.is_ipv4()) {
            static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
            std::memcpy(t.src, mapped, 12);
            std::memcpy(t.src + 12, ip + 12, 4);
            std::memcpy(t.dst, mapped, 12);
            std::memcpy(t.dst + 12, ip + 16, 4);
            t.ttl = ip[8];
            t.tos = ip[1];
        } else {
            std::memcpy(t.src, ip + 8, 16);
            std::memcpy(t.dst, ip + 24, 16);
            t.ttl = ip[7];
            t.tos = uint8_t(((ip[0] << 8 | ip[1]) >> 4) & 0xFF);
        }
        t.ip_len = h.ip_length;
        if (!(t.flags & tsf_fragment))
            t.hdr = ip;
    }

    cl::transfer_block* block = nullptr;
    ts_info* record = nullptr;
};

// Connection records as the analysis layer and the TCP tracker make them:
// the TCP flag set; without a detector the layer-7 protocol counts as
// settled (a test that wants it unsettled attaches one).
inline void settle_tcp(tcp_con& c)
{
    c.flags |= xcb_tcp;
}
inline void set_endpoints(xcb_base& c, const cl::dual_ip_adr& local, uint16_t lport, const cl::dual_ip_adr& remote,
                          uint16_t rport)
{
    std::memcpy(c.local.data(), local.b.data(), 16);
    std::memcpy(c.remote.data(), remote.b.data(), 16);
    c.local_port = lport;
    c.remote_port = rport;
}
inline con_key key_of(const xcb_base& c) { return con_key{c.remote, c.local, c.remote_port, c.local_port}; }
// A record in the port's TCP table, keyed by its endpoints.
inline tcp_con& add_tcp_con(port_analysis& port, const cl::dual_ip_adr& local, uint16_t lport,
                            const cl::dual_ip_adr& remote, uint16_t rport)
{
    tcp_con& c = *port.tcp.make_record();
    settle_tcp(c);
    set_endpoints(c, local, lport, remote, rport);
    port.tcp.emplace(key_of(c), &c);
    return c;
}
// A record in the port's UDP table (which holds its reference).
inline udp_con& add_udp_con(port_analysis& port, const cl::dual_ip_adr& local, uint16_t lport,
                            const cl::dual_ip_adr& remote, uint16_t rport)
{
    udp_con* c = port.udp.make_record();
    c->done = 1;
    set_endpoints(*c, local, lport, remote, rport);
    port.udp.emplace(key_of(*c), c);
    return *c;
}

// Common packets.
inline bytes tcp4(uint16_t sport, uint16_t dport, uint8_t flags = 0x10, size_t payload = 0, const bytes& options = {})
{
    bytes t = packet_test::tcp_header(sport, dport, 1, 1, flags, 1000, options);
    t.resize(t.size() + payload, 'x');
    return packet_test::ipv4(cl::ip_proto_tcp, t);
}
inline bytes udp4(uint16_t sport, uint16_t dport, size_t payload = 0)
{
    bytes u = packet_test::udp_header(sport, dport, uint16_t(8 + payload));
    u.resize(u.size() + payload, 'u');
    return packet_test::ipv4(cl::ip_proto_udp, u);
}

// Match of one condition alone, as a filter with only it would test it.
inline bool matches(const rule_base& rule, const ts_info& pkt)
{
    static const traffic_filter none;
    return rule.match(pkt, none);
}

// The global settings object in its static slot, built as the driver's
// static initialisation builds it, over the caller's timers; its switches
// stay at their defaults until a test sets them.
struct settings_object {
    ini_test::memory_storage disk;
    cl::cached_ini global_ini;
    global_settings* settings = nullptr;
    cl::passive_timer* timer;

    explicit settings_object(cl::passive_timer* timer) : timer(timer)
    {
        global_ini.storage = &disk;
        global_ini.timer = timer;
        settings = global_settings_object.construct(&global_ini, global_settings_section, global_settings_reg_path,
                                                    timer, timer);
    }
    ~settings_object()
    {
        global_settings_object.destroy();
        timer->shutdown(0);
    }
    global_settings* operator->() { return settings; }
};

// The same with a machine root and the clock of its own.
struct driver_switches {
    machine::test_root root;
    nt::fake_clock clock;
    cl::passive_timer slow_timer{"slow"};
    settings_object object{&slow_timer};
    global_settings* operator->() { return object.settings; }
};

// A reply sink list over a string.
struct reply {
    std::u16string text;
    cl::wstring_trace sink{&text};
    cl::tracer list;
    reply() { cl::tracer_add(&list, &sink); }
    cl::tracer* out() { return &list; }
    std::string take()
    {
        std::string s = utf8(text);
        text.clear();
        return s;
    }
};

}  // namespace classify_test
