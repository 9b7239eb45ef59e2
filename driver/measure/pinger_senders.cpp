// pinger_senders.cpp: the four ways a pinger sends: ICMP echo requests and
// UDP probes built in the driver and sent from the chain's top, or records
// in the ping queue that the service's ping executive sends; the service's
// registrations; the matching of UDP probes and the ICMP errors they cause.
#include "driver/measure/pinger.h"

#include <algorithm>
#include <cstring>

#include "common/format/tformat.h"
#include "common/packet/checksum.h"
#include "common/packet/headers.h"
#include "common/packet/transfer_block.h"
#include "common/trace/tracer.h"
#include "driver/analyze/ts_analyze.h"
#include "driver/common/packet_entry_info.h"
#include "driver/common/ts_info.h"
#include "driver/control/driver_clock.h"
#include "driver/control/driver_statics.h"
#include "driver/control/global_settings.h"
#include "driver/control/sh_event.h"
#include "driver/control/sh_queue.h"
#include "driver/control/start_shares.h"
#include "driver/measure/stat_keeper.h"
#include "platform/shared/memory.h"

// Builds pings and matches UDP probes with the errors that come back. Kernel pings are written
// into a fresh packet and sent through the port hooks; user-mode pings become fixed-size records
// in a shared queue, followed by an event. note_udp_ping_sent() files each low-TTL UDP packet
// under a key from its IP header, and check_udp_ping_packet() looks that key up in the quoted
// header to get hop, pinger and RTT. The atomics hold what the service registered: id 1 and port 0
// mean nothing is registered.
std::atomic<uint16_t> umode_icmp_id{1}, umode_udp4_port{0}, umode_udp6_port{0};

namespace {

// The senders and both matching functions share these ports; a port changed on one side only
// leaves its probes unrecognised.
constexpr uint16_t kernel_udp_src = 46327, kernel_udp_dst = 25903, umode_udp_dst = 36653;
constexpr uint8_t proto_icmp = 1, proto_icmpv6 = 58, proto_udp = 17;

bool counters_on()
{
    const global_settings* gs = the_global_settings();
    return gs && gs->global_counters;
}

void put_le16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void put_le32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

// Parses the built frame and fills in its transport checksum.
void finish_packet(cl::transfer_block* b, uint8_t* l4, uint32_t l4_length, bool v6)
{
    ts_info_parse_frame(b);
    // Steps back over a fixed 20 or 40 byte IP header, because the transport checksum also covers
    // the addresses. This needs a header without options or extensions, and the transport bytes
    // must be final by now.
    cl::mem_block_rd rd(l4 - (v6 ? 40 : 20), l4_length + (v6 ? 40 : 20));
    cl::set_transport_checksum(rd, v6);
}

cl::dual_ip_adr dual_of(const uint8_t* p)
{
    cl::dual_ip_adr a;
    std::memcpy(a.b.data(), p, 16);
    return a;
}

void umode_udp_registered(std::atomic<uint16_t>& port, const char* family, uint64_t address, uint32_t length)
{
    // A zero address with zero length withdraws the registration. The exchange makes sure that
    // only a real change is traced.
    if (address == 0 && length == 0) {
        if (port.exchange(0) != 0)
            cl::trace_format(&cl::msg_tracer, "umode %? deregistered\n", family);
        return;
    }
    uint8_t bytes[2];
    if (length != 2 || !shared::copy_from_caller(address, 2, bytes))
        return;
    const uint16_t value = uint16_t(bytes[0] | bytes[1] << 8);
    // Stored with its bytes swapped: 8080 (0x1F90) becomes 0x901F. Readers have to swap it back
    // before comparing it with a port from a packet.
    port.store(uint16_t(value >> 8 | value << 8));
    if (value == 1)
        cl::trace_format(&cl::msg_tracer, "umode %? pinger there\n", family);
    else
        cl::trace_format(&cl::msg_tracer, "umode %? local port %? registered\n", family, value);
}

}  // namespace

void umode_request_header(uint8_t* r, uint32_t size, const cl::dual_ip_adr& source,
                          const cl::dual_ip_adr& destination, uint32_t port, uint16_t word, uint8_t ttl, uint8_t kind)
{
    // Clears umode_request_size bytes whatever size says, so the buffer must hold at least that
    // many. Bytes that no field covers stay zero.
    std::memset(r, 0, umode_request_size);
    put_le32(r, umode_request_tag);
    put_le32(r + 4, size);
    std::memcpy(r + 8, source.b.data(), 16);
    std::memcpy(r + 24, destination.b.data(), 16);
    put_le32(r + 40, port);
    put_le16(r + 44, word);
    r[46] = ttl;
    r[47] = kind;
}

bool ping_queue_put(const uint8_t* record, uint32_t length)
{
    sh_queue* q = ping_q;
    // False means there is no open queue; true says that the record was handed to it.
    if (!q || !q->is_open())
        return false;
    {
        cl::mutex_auto guard(&q->lock);
        sh_queue_put(*q, record, length, true);
    }
    // The event is set after the lock is released, so the woken reader does not run straight into
    // it.
    if (cl::sh_event* e = ping_event)
        e->set();
    return true;
}

void umode_icmp_registered(void*, uint64_t address, uint32_t length)
{
    if (address == 0 && length == 0) {
        // Puts back 1, the value for which family_usable() and send_icmp_umode() refuse ICMP
        // pings.
        if (umode_icmp_id.exchange(1) != 1)
            cl::trace_write(&cl::msg_tracer, "umode icmp deregistered\n");
        return;
    }
    uint8_t bytes[2];
    if (length != 2 || !shared::copy_from_caller(address, 2, bytes))
        return;
    const uint16_t id = uint16_t(bytes[0] | bytes[1] << 8);
    umode_icmp_id.store(id);
    cl::trace_format(&cl::msg_tracer, "umode icmp registered with id 0x%04x\n", id);
}

void umode_udp4_registered(void*, uint64_t address, uint32_t length)
{
    umode_udp_registered(umode_udp4_port, "udp", address, length);
}

void umode_udp6_registered(void*, uint64_t address, uint32_t length)
{
    umode_udp_registered(umode_udp6_port, "udpv6", address, length);
}

cl::transfer_block* one_ping_base::send_icmp_kmode(const cl::dual_ip_adr& address, uint8_t t, uint32_t payload_length)
{
    // Only a plain ping at the pinger's own TTL counts for its statistics; pings with a payload or
    // another TTL leave them alone. Counting precedes the build, so a ping that fails afterwards
    // shows as loss.
    if (t == ttl && payload_length == 0)
        pinger_requested(*owner, *this);
    if (!owner->port)
        return nullptr;
    const bool is_v6 = !address.is_ipv4();
    uint8_t* icmp = nullptr;
    cl::transfer_block* b = owner->port->build_packet(owner->local_address(is_v6), address,
                                                      is_v6 ? proto_icmpv6 : proto_icmp, t, payload_length + 8, &icmp);
    if (!b)
        return nullptr;
    // Echo request: type 128 in ICMPv6, type 8 in ICMP.
    icmp[0] = is_v6 ? 128 : 8;
    icmp[1] = 0;
    icmp[2] = icmp[3] = 0;
    put_le16(icmp + 4, 1487);
    // Pings with a payload have a sequence of their own, so they leave no gaps in the numbers of
    // the plain ones.
    put_le16(icmp + 6, payload_length ? owner->icmp_seq_payload++ : owner->icmp_seq++);
    const std::string* pattern = ping_payload();
    // Repeats the pattern until the payload is full: 100 bytes from a 32-byte pattern are copied
    // as 32, 32, 32 and 4. The test for an empty pattern prevents an endless loop.
    for (uint32_t done = 0; done < payload_length && pattern && !pattern->empty();) {
        const uint32_t n = std::min<uint32_t>(payload_length - done, uint32_t(pattern->size()));
        std::memcpy(icmp + 8 + done, pattern->data(), n);
        done += n;
    }
    if (payload_length == 0)
        b->pkt.ping_kind = 1;
    // Comes after the last write to the ICMP part, as the checksum covers header and payload.
    finish_packet(b, icmp, payload_length + 8, is_v6);
    if (counters_on())
        global_packet_counters.tx_ping_insert.fetch_add(1, std::memory_order_relaxed);
    if (!owner->port->send_from_head(b))
        return nullptr;
    return b;
}

cl::transfer_block* one_ping_base::send_udp_kmode()
{
    // Counted before the checks, so a missing port or destination still counts as a request.
    pinger_requested(*owner, *this);
    cl::dual_ip_adr d;
    if (!owner->port || !destination(d))
        return nullptr;
    const bool is_v6 = v6();
    uint8_t* udp = nullptr;
    cl::transfer_block* b = owner->port->build_packet(owner->local_address(is_v6), d, proto_udp, ttl, 8, &udp);
    if (!b)
        return nullptr;
    cl::put_be16(udp, kernel_udp_src);
    cl::put_be16(udp + 2, kernel_udp_dst);
    // The probe is a bare UDP header; check_udp_ping_packet() accepts only quoted probes with this
    // length of 8.
    cl::put_be16(udp + 4, 8);
    udp[6] = udp[7] = 0;
    uint8_t* ip = udp - (is_v6 ? 40 : 20);
    if (is_v6) {
        // The flow label is what tells IPv6 probes apart later. Its 20 bits are spread over three
        // bytes: 0x12345 puts 1 in the low half of ip[1], 0x23 in ip[2] and 0x45 in ip[3]. The
        // upper half of ip[1] belongs to the traffic class and is kept.
        const uint32_t label = owner->flow_label++ & 0xFFFFF;
        ip[1] = uint8_t((ip[1] & 0xF0) | (label >> 16));
        ip[2] = uint8_t(label >> 8);
        ip[3] = uint8_t(label);
    } else {
        // The IPv4 identification plays the part of the key. Changing it makes the header checksum
        // stale, so the field is zeroed and summed again.
        cl::put_be16(ip + 4, owner->ipv4_id++);
        ip[10] = ip[11] = 0;
        // The checksum is right in the memory order it was summed in.
        const uint16_t sum = cl::inet_checksum(0, ip, 20);
        std::memcpy(ip + 10, &sum, 2);
    }
    // Set before sending: note_udp_ping_sent() knows kernel probes by this mark and not by their
    // ports.
    b->pkt.ping_kind = 1;
    finish_packet(b, udp, 8, is_v6);
    if (counters_on())
        global_packet_counters.tx_ping_insert.fetch_add(1, std::memory_order_relaxed);
    if (!owner->port->send_from_head(b))
        return nullptr;
    return b;
}

void one_ping_base::send_icmp_umode(const cl::dual_ip_adr& address, uint8_t t, uint32_t payload_length)
{
    // Leaves before counting, so pings without a registered service do not turn into loss.
    if (umode_icmp_id.load(std::memory_order_relaxed) == 1)
        return;
    if (t == ttl && payload_length == 0)
        pinger_requested(*owner, *this);
    uint8_t r[umode_request_size];
    umode_request_header(r, umode_request_size, owner->local_address(v6()), address,
                         owner->port ? owner->port->port_number() : 0, uint16_t(payload_length), t, 0);
    ping_queue_put(r, sizeof r);
}

void one_ping_base::send_udp_umode()
{
    pinger_requested(*owner, *this);
    uint8_t r[umode_request_size];
    // The source address stays zero and the last argument is 4, where ICMP records carry 0.
    umode_request_header(r, umode_request_size, cl::dual_ip_adr{}, owner->ping_destination(v6()),
                         owner->port ? owner->port->port_number() : 0, 0, ttl, 4);
    ping_queue_put(r, sizeof r);
}

// Returns false when the TTL is above max_hops or a header is missing, and true once the packet is
// recorded. Packets that are no pinger's probe are recorded too, with kind 15.
bool meta_pinger::note_udp_ping_sent(ts_info& info)
{
    if (info.ttl > pinger_vars.max_hops || !info.hdr || !info.entry.parse.transport_header)
        return false;
    const bool is_v6 = info.entry.parse.is_ipv6();
    const uint8_t* udp = info.entry.parse.transport_header;
    const uint16_t src_port = cl::get_be16(udp), dst_port = cl::get_be16(udp + 2);
    const cl::dual_ip_adr src = dual_of(info.src), dst = dual_of(info.dst);
    int kind = -1;
    if (info.packet && info.packet->pkt.ping_kind) {
        kind = is_v6 ? 6 : 2;
    } else {
        const uint16_t registered = (is_v6 ? umode_udp6_port : umode_udp4_port).load(std::memory_order_relaxed);
        const uint16_t reg_host = uint16_t(registered >> 8 | registered << 8);
        // Without a mark, a probe of the service is known by its registered source port, the fixed
        // destination port and the ping destination together.
        if (registered && dst_port == umode_udp_dst && src_port == reg_host && dst == ping_destination(is_v6))
            kind = is_v6 ? 7 : 3;
    }
    if (kind >= 0) {
        info.set_ping_kind(uint32_t(kind));
        // A test ping: its answer is counted for its pinger.
        info.flags &= ~tsf_ordinary;
        // Counts the sent event for the pinger and marks it as counted, so that its answer is
        // accepted even if the pinger is unusable by then.
        if (one_ping_base* p = pinger_at(kind, info.ttl); p && (p->counted() || p->usable())) {
            p->flags |= one_ping_base::f_counted;
            ++p->counters[ev_sent];
            ++totals[ev_sent];
            ++slot_counts[ev_sent];
        }
    }
    if (kind == 7) {
        // The service's IPv6 probes share the port's flow-label sequence, so
        // that the key of each probe is new; the label is not in the UDP
        // checksum.
        uint8_t* head = const_cast<uint8_t*>(info.hdr);
        const uint32_t label = flow_label++ & 0xFFFFF;
        head[1] = uint8_t((head[1] & 0xF0) | (label >> 16));
        head[2] = uint8_t(label >> 8);
        head[3] = uint8_t(label);
    }
    const uint8_t* ip = info.hdr;
    // Has to follow the label change above, since the quoted header in the answer will show the
    // new label. IPv6 uses the 20-bit flow label, IPv4 the 16-bit identification.
    const uint32_t key = is_v6 ? (uint32_t(ip[1] & 0x0F) << 16 | uint32_t(ip[2]) << 8 | ip[3]) : cl::get_be16(ip + 4);
    bool known = false;
    for (pending_udp_probe& e : udp_probes)
        if (e.key == key && e.src_port == src_port && e.dst_port == dst_port && e.src == src && e.dst == dst) {
            // Two packets with equal key, ports and addresses cannot be told apart in an answer.
            // The first entry stays, marked, and no second one is added.
            e.ambiguous = true;
            known = true;
        }
    if (!known) {
        pending_udp_probe e;
        e.sent_us = global_driver_clock.microseconds.load();
        e.length = info.ip_len;
        e.src_port = src_port;
        e.dst_port = dst_port;
        e.key = key;
        e.src = src;
        e.dst = dst;
        e.ttl = info.ttl;
        e.kind = kind >= 0 ? uint8_t(kind) : 15;
        udp_probes.push_back(e);
    }
    if (kind >= 0)
        pinger_event(kind, info.ttl, ev_sent_used, true, -1);
    return true;
}

bool meta_pinger::check_udp_ping_packet(ts_info& info, const cl::dual_ip_adr& quoted_dst, uint32_t key,
                                        const uint8_t* quoted_udp, uint32_t length, bool from_hop)
{
    // Both ports and the length have to be in the quoted part, which takes the full 8-byte UDP
    // header.
    if (!quoted_udp || length < 8)
        return true;
    const bool is_v6 = !quoted_dst.is_ipv4();
    const uint16_t src_port = cl::get_be16(quoted_udp), dst_port = cl::get_be16(quoted_udp + 2);
    const uint16_t registered = (is_v6 ? umode_udp6_port : umode_udp4_port).load(std::memory_order_relaxed);
    const uint16_t reg_host = uint16_t(registered >> 8 | registered << 8);
    if (!((registered && src_port == reg_host) || src_port == kernel_udp_src) ||
        (dst_port != umode_udp_dst && dst_port != kernel_udp_dst) || cl::get_be16(quoted_udp + 4) != 8)
        return true;
    // The error travels back to the sender of the probe, so its destination is the probe's source
    // and its own source is the hop that answered.
    const cl::dual_ip_adr local = dual_of(info.dst), from = dual_of(info.src);
    auto it = std::find_if(udp_probes.begin(), udp_probes.end(), [&](const pending_udp_probe& e) {
        return e.key == key && e.src_port == src_port && e.dst_port == dst_port && e.dst == quoted_dst &&
               e.src == local;
    });
    if (it == udp_probes.end())
        return true;
    // Copied before the erase, which invalidates the iterator. With the entry gone, a second error
    // for the same probe finds nothing and is not counted twice.
    const pending_udp_probe e = *it;
    udp_probes.erase(it);
    // An ambiguous probe is dropped without counts or RTT, because its send time may belong to the
    // other packet.
    if (!e.ambiguous) {
        note_hop_answer(from, e.ttl, from_hop);
        // Kind 15 is turned into -1, which pinger_event() ignores; the hop and the RTT sample are
        // still used.
        pinger_event(e.kind == 15 ? -1 : e.kind, e.ttl, ev_rcvd, from_hop, -1);
        if (e.kind != 15)
            info.set_ping_kind(e.kind);
        if (keeper) {
            const rtt_sample sample{uint32_t(e.sent_us), e.length, e.length};
            // Only an answer from the TTL of the current pinger is passed on as an RTT of the
            // line.
            const bool is_rtt = current && e.ttl == current->ttl;
            // The used event, which feeds the windows and the RTT range, is raised only if the
            // keeper accepts the sample. An answer at 5,030,000 for a probe sent at 5,000,000
            // gives 30,000 microseconds.
            if (keeper->add_rtt_sample(sample, is_rtt, true, false, nullptr, nullptr, uint32_t(info.time_us)))
                pinger_event(e.kind == 15 ? -1 : e.kind, e.ttl, ev_rcvd_used, from_hop,
                             int32_t(uint32_t(info.time_us - e.sent_us)));
        }
    }
    // Only an answer to a probe of kind 2 makes the result false, even when the probe was
    // ambiguous; other packets give true.
    if (e.kind == 2) {
        if (counters_on())
            global_packet_counters.rx_ping_reply.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    return true;
}
