// tcp_tracker.cpp: the TCP connection table of a port: the packet entry
// (checks, find or create with the connection limits), states and
// time-outs, the expiry walk, the end of a connection and its counting.
#include "driver/shaping/tcp_tracker.h"

#include <algorithm>
#include <new>

#include "common/format/format.h"
#include "common/packet/checksum.h"
#include "common/packet/headers.h"
#include "common/trace/tracer.h"
#include "driver/analyze/measure_calls.h"
#include "driver/analyze/meta_dump.h"
#include "driver/analyze/meta_dump_schedule.h"
#include "driver/analyze/packet_dumps.h"
#include "driver/classify/l7/l7_detectors.h"
#include "driver/control/driver_clock.h"
#include "driver/control/chain_parts.h"
#include "driver/control/shared_stat_info.h"
#include "driver/shaping/tcp_options.h"
#include "driver/shaping/ts_wlimit.h"

namespace {

uint64_t now_ms()
{
    return global_driver_clock.milliseconds.load();
}

// Builds the table key from the local host's point of view, so both directions of a connection
// find the same record. A received segment from port 443 to port 50000 gives remote 443 and local
// 50000, and the sent answer, whose header holds the two ports the other way round, gives the same
// key.
con_key key_of(const ts_info& info, const uint8_t* tcp)
{
    con_key k;
    const bool rx = info.received();
    std::memcpy(k.remote.data(), rx ? info.src : info.dst, 16);
    std::memcpy(k.local.data(), rx ? info.dst : info.src, 16);
    k.remote_port = cl::get_be16(tcp + (rx ? 0 : 2));
    k.local_port = cl::get_be16(tcp + (rx ? 2 : 0));
    return k;
}

ftp_endpoint endpoint(const ip16& a, uint16_t port)
{
    ftp_endpoint e;
    e.address = a;
    e.port = port;
    return e;
}

// A new connection record, or null when no memory is left.
tcp_con* tcp_con_new(ts_analyze& layer, const con_key& k, int d, const ts_info& info)
{
    tcp_con* c = layer.tcp.make_record();
    if (!c)
        return nullptr;
    c->host = address_text(k.remote, false);
    c->pid = -1;
    c->flags = uint8_t(xcb_tcp | (is_v4_mapped(k.local) ? 0 : xcb_ipv6) | xcb_changed);
    c->remote = k.remote;
    c->local = k.local;
    c->remote_port = k.remote_port;
    c->local_port = k.local_port;
    c->created_us = info.time_us;
    c->serial = next_connection_serial();
    c->created_ms = now_ms();
    // Microseconds shifted right by 20 give slots of 1048576 us, about one second. The record
    // starts two slots back, so at creation it matches neither the current slot nor the one before
    // it.
    c->last_rewrite_slot = uint32_t(global_driver_clock.microseconds.load() >> 20) - 2;
    c->owner = &layer;
    c->port_stats = &layer.stats;
    c->initiator = uint8_t(d);
    c->dump_mode = uint8_t(the_analysis_vars().dump_sessions & 7);
    // While the port regulates reception a new connection starts at the
    // window limiter's cap, not unlimited: its first window would otherwise
    // grow with the stack's far beyond what the line holds.
    c->rx.lim_max_win = layer.chain && layer.chain->wlimit ? layer.chain->wlimit->port_max_rwin() : wlimit_window_max;
    // This count is taken back in tcp_con_end, or by the caller when the record does not get into
    // the table.
    ++layer.stats.tcp_half_open_sessions;
    return c;
}

}  // namespace

std::string tcp_packet_text(const tcp_segment_ctx& c)
{
    return cl::format("%#?:%? to %#?:%?", cl::dual_ip_adr{*reinterpret_cast<const ip16*>(c.pkt->src)},
                      cl::get_be16(c.tcp), cl::dual_ip_adr{*reinterpret_cast<const ip16*>(c.pkt->dst)},
                      cl::get_be16(c.tcp + 2));
}

// The timeout is relative and is stored as an absolute time in milliseconds. Reset and closed also
// write the end of the connection to the metadata dump when that is switched on.
void tcp_con_set_state(tcp_con& con, uint8_t state, uint32_t timeout_ms)
{
    con.state = state;
    con.expiry_ms = now_ms() + timeout_ms;
    if ((state == tcp_state_reset || state == tcp_state_closed) && dump_switch_meta())
        meta_dump_end(con, global_driver_clock.microseconds.load());
}

// Reset and closed connections count as timed out whatever their timers say. The expiry is
// compared as a signed difference, so the exact millisecond already counts. A rexmit_to of zero
// means no timer runs; tcp_sequence_check sets the lowest bit so that a running one is never zero,
// for example 301001 at clock 1000. Those timers hold only the low 32 bits of the clock, hence
// seq_diff, which copes with the wrap.
bool tcp_con_timed_out(const tcp_con& con, uint64_t now)
{
    const uint32_t n = uint32_t(now);
    return con.state == tcp_state_reset || con.state == tcp_state_closed || int64_t(con.expiry_ms - now) <= 0 ||
           (con.rx.rexmit_to && seq_diff(con.rx.rexmit_to, n) <= 0) ||
           (con.tx.rexmit_to && seq_diff(con.tx.rexmit_to, n) <= 0);
}

// Settles the counters, logs and queues of a connection but leaves the record in the table;
// tcp_con_remove erases it. The cleared port_stats at the end marks the work as done, so a second
// call returns at once and nothing is subtracted twice.
void tcp_con_end(tcp_con& con)
{
    protocol_stats* p = con.port_stats;
    if (!p)
        return;
    if (!(con.tx.synack && con.rx.synack))
        --p->tcp_half_open_sessions;
    // The outcome is counted once per connection. One still in the initial state is a failed
    // attempt, booked under the direction that sent the first SYN; an open one is an orderly
    // release if both sides sent FIN, else a time-out. Other states add nothing here.
    if (!con.end_counted) {
        con.end_counted = 1;
        if (con.state == tcp_state_init) {
            ++p->tcp_failed_attempts[con.initiator];
        } else if (con.state == tcp_state_open) {
            if (con.tx.fin && con.rx.fin) {
                ++p->tcp_orderly_releases;
            } else {
                ++p->tcp_timeouted_sessions;
                tcp_con_log(con, cl::format("\n~~session %? timeouted\n", tcp_con_text(con)));
            }
            --p->tcp_active_sessions;
        }
    }
    if (con.stats.header_errors.packets[0]) {
        cl::trace_write(con.warn.get(), "tcp: sent segments had bad options\n");
        con.trouble = 1;
    }
    tcp_dump_close(con, true);
    if (the_tcp_vars().log_sessions)
        tcp_session_end_log(con);
    // The reorder totals in the table are shared by the port's connections. Held segments that
    // vanished with the record without being subtracted would keep the totals high, and
    // tcp_sequence_place would reach its port limits too early.
    if (con.owner) {
        tcp_queue_clear(con.owner->tcp_tab, con.tx);
        tcp_queue_clear(con.owner->tcp_tab, con.rx);
    }
    con.port_stats = nullptr;
}

// The iterator is invalid after this call, so a caller walking the table must step past the entry
// first.
void tcp_con_remove(ts_analyze& layer, tcp_map::iterator it)
{
    tcp_con& c = *it->second;
    tcp_con_end(c);
    if (dump_switch_meta())
        meta_dump_end(c, global_driver_clock.microseconds.load());
    layer.tcp.erase(it);
}

namespace {

// Find or create (created tells a new connection; null with created set: a
// refused SYN).
tcp_con* tcp_con_find_or_create(ts_analyze& layer, ts_info& info, const uint8_t* tcp, bool& created)
{
    created = false;
    const int d = info.received() ? 1 : 0;
    const uint8_t flags = tcp[13];
    const bool syn = flags & tcp_syn;
    const bool pure_syn = syn && !(flags & tcp_ack);
    const con_key k = key_of(info, tcp);
    const uint64_t now = now_ms();
    auto it = layer.tcp.find(k);
    if (it != layer.tcp.end()) {
        tcp_con& c = *it->second;
        // Without SYN the record is returned even if its time has run out; tcp_cons_expire deals
        // with it later.
        if (!syn)
            return &c;
        // A pure SYN may reuse the ports of a reset or closed connection at once. A SYN with ACK
        // displaces the record only when one of its timers has run out, and since it cannot open a
        // connection it then ends in the branch for packets without one.
        bool over;
        if (pure_syn)
            over = tcp_con_timed_out(c, now);
        else
            over = int64_t(c.expiry_ms - now) <= 0 || (c.rx.rexmit_to && seq_diff(c.rx.rexmit_to, uint32_t(now)) <= 0) ||
                   (c.tx.rexmit_to && seq_diff(c.tx.rexmit_to, uint32_t(now)) <= 0);
        if (!over)
            return &c;
        tcp_con_remove(layer, it);
    }
    protocol_stats& st = layer.stats;
    if (!pure_syn) {
        packet_log_kind(info, d == 1, "~~no connection\n", false);
        st.tcp.without_connection.add(d, info.ip_len);
        return nullptr;
    }
    const tcp_vars& v = the_tcp_vars();
    created = true;
    // Each refused SYN is counted, but the message is written only once until tcp_cons_expire
    // clears the flag again.
    auto refuse = [&](bool& reported, const std::string& text) -> tcp_con* {
        if (!reported) {
            cl::trace_write(analysis_trace(), text);
            reported = true;
        }
        ++st.tcp_ignored_syn[d];
        return nullptr;
    };
    if (layer.tcp.size() >= v.max_cons)
        return refuse(layer.tcp_tab.exhausted_reported,
                      cl::format("tcp: %?: %? connections exhausted\n", con_key_text(k), v.max_cons));
    // Only received SYNs are held to this limit, although the count includes half-open connections
    // opened from this side too.
    if (d == 1 && st.tcp_half_open_sessions >= int32_t(v.max_halfopen_cons))
        return refuse(layer.tcp_tab.half_open_reported,
                      cl::format("tcp: %?: more than %? incoming half-open connections\n", con_key_text(k),
                                 v.max_halfopen_cons));
    // A record that cannot be allocated counts as the connection limit.
    tcp_con* c = tcp_con_new(layer, k, d, info);
    if (!c)
        return refuse(layer.tcp_tab.exhausted_reported,
                      cl::format("tcp: %?: %? connections exhausted\n", con_key_text(k), uint32_t(layer.tcp.size())));
    // The key may already be present; then the half-open count raised by tcp_con_new is undone,
    // the new record is freed and the existing one is used.
    auto [pos, inserted] = layer.tcp.try_emplace(k, c);
    if (!inserted) {
        --st.tcp_half_open_sessions;
        tcp_map::delete_record(c);
        return pos->second;
    }
    // An endpoint listed in the FTP sets is used up by the first connection that matches it, the
    // local side being tried first. Such a connection gets its protocol id directly and needs no
    // detector.
    if (the_analysis_vars().l7_detect) {
        auto local = layer.tcp_tab.ftp_local.find(endpoint(k.local, k.local_port));
        auto remote = local == layer.tcp_tab.ftp_local.end() ? layer.tcp_tab.ftp_remote.find(endpoint(k.remote, k.remote_port))
                                                            : layer.tcp_tab.ftp_remote.end();
        if (local != layer.tcp_tab.ftp_local.end()) {
            layer.tcp_tab.ftp_local.erase(local);
            c->set_l7_id(40);
        } else if (remote != layer.tcp_tab.ftp_remote.end()) {
            layer.tcp_tab.ftp_remote.erase(remote);
            c->set_l7_id(40);
        } else {
            c->detector.reset(new_l7_tcp_detector(&layer.tcp_tab));
        }
    }
    layer.apply_temp_prio(*c);
    if (layer.chain && layer.chain->wlimit)
        layer.chain->wlimit->connection_opens(*c);
    return c;
}

// The offload result decides when there is one. The sum is computed here only if the checksum was
// not checked before and the checksum_tcp setting asks for it.
bool receive_checksum_failed(const ts_info& info)
{
    if (offload_l4_failed(info.entry.offload_flags))
        return true;
    if (offload_l4_checked(info.entry.offload_flags) || !the_tcp_vars().checksum_tcp)
        return false;
    info.packet->set_pos(info.entry.parse.transport_offset);
    return cl::transport_checksum_check(*info.packet, info.entry.parse) != 0;
}

}  // namespace

// Checks the headers, finds or creates the connection, lets the sent options be rewritten, and
// only then builds the context for tcp_segment_process. Packets that cannot be tracked are counted
// where a counter exists and return true; false comes only from tcp_segment_process.
bool tcp_packet_in(ts_analyze& layer, ts_info& info)
{
    if (!(info.flags & tsf_ip_valid) || !info.hdr || (info.flags & tsf_fragment))
        return true;
    const int d = info.received() ? 1 : 0;
    protocol_stats& st = layer.stats;
    const cl::packet_info& pi = info.entry.parse;
    uint32_t hl = pi.tcp_header_length();
    // The later subtractions rely on these bounds: with a transport length of 60 and a header of
    // 32 there are 12 option bytes and 28 payload bytes. A header longer than the segment would
    // make the unsigned payload length wrap.
    if (!(pi.kind & cl::packet_info::kind_tcp) || !pi.transport_header || hl < 20 || hl > pi.transport_length) {
        st.tcp.header_errors.add(d, info.ip_len);
        return true;
    }
    const uint8_t* tcp = pi.transport_header;
    if (d == 1 && receive_checksum_failed(info)) {
        st.tcp.checksum_errors.add(d, info.ip_len);
        return true;
    }
    if (hl > 20 && (!pi.tcp_options || !cl::tcp_options_valid(pi.tcp_options, hl - 20))) {
        st.tcp.header_errors.add(d, info.ip_len);
        return true;
    }
    bool created = false;
    tcp_con* con = tcp_con_find_or_create(layer, info, tcp, created);
    if (!con)
        return true;
    // Receive-window expansion adjusts sent segments before the tracker
    // reads them; a SYN may come out with more options and in new memory.
    if (rwin_expand_context* x = d == 0 ? rwin_expand_of(layer) : nullptr) {
        tcp_option_scan(x, info, *con);
        if (!tcp_header_readable(info))
            return true;
        // The parse is held by reference and shows the rewritten header, but the pointer and
        // length copied earlier do not, so both are read again.
        tcp = pi.transport_header;
        hl = pi.tcp_header_length();
    }

    tcp_segment_ctx c;
    c.pkt = &info;
    c.layer = &layer;
    c.tcp = tcp;
    c.options = hl > 20 ? pi.tcp_options : nullptr;
    c.hdr_len = hl;
    c.payload = pi.transport_length - hl;
    c.con = con;
    // s is the direction this segment travels in and o the opposite one, whose window end its
    // acknowledgement can move.
    c.s = d ? &con->rx : &con->tx;
    c.o = d ? &con->tx : &con->rx;
    c.port = &st.tcp;
    c.stats = &con->stats;
    c.d = d;
    c.flags = tcp[13];
    info.tcp = con;
    if (!tcp_segment_process(c)) {
        info.tcp = nullptr;
        return false;
    }
    // The packet may wait in the layers below while its connection goes (a
    // reset and a new SYN on the same ports): listed, it loses its reference
    // then instead of keeping one to a freed record.
    ts_info_link_con(info);
    bool looked_up = false;
    // Program 0 means not yet looked up. A local address that is not the port's own gets fixed
    // values, which also stops the question from being asked again for each sent segment.
    if (con->program == 0 && d == 0) {
        looked_up = true;
        if (port_is_own_address(layer.status, con->local))
            layer.program_lookup(*con);
        else {
            con->pid = -3;
            con->program = 2;
        }
    }
    // The metadata dump's scheduler asks once whether the line is in real
    // use; the next segment answers with the port keeper's figures.
    if (meta_dump_check_requested()) {
        const keeper_meta_figures f = stat_keeper_meta_figures(layer);
        meta_dump_check(f.time_used_authoritative, f.time_used, f.volrx, f.voltxraw, f.calibrated);
    }
    if (dump_switch_meta()) {
        if (created || looked_up)
            meta_dump_tcp_con_line(layer, *con, false);
        meta_dump_packet_line(info, *con, tcp[13]);
    }
    // The half-open count is signed, so it is raised to at least 0 before the cast; -1 would
    // otherwise become a peak of 4294967295.
    st.tcp_peak_sessions = std::max(st.tcp_peak_sessions, uint32_t(layer.tcp.size()));
    st.tcp_peak_half_open_sessions =
        std::max(st.tcp_peak_half_open_sessions, uint32_t(std::max(st.tcp_half_open_sessions, 0)));
    return true;
}

// Connections go in two stages: a timed-out one is handed to con_mark_for_report, and one flagged
// as ended is removed once its expiry has passed.
void tcp_cons_expire(ts_analyze& layer, uint64_t now)
{
    for (auto it = layer.tcp.begin(); it != layer.tcp.end();) {
        tcp_con& c = *it->second;
        if (c.flags & xcb_ended) {
            if (int64_t(c.expiry_ms - now) <= 0) {
                // The iterator moves on before the entry it pointed to is erased.
                tcp_con_remove(layer, it++);
                continue;
            }
        } else if (tcp_con_timed_out(c, now)) {
            con_mark_for_report(c, now);
        } else if (c.program == 0 && now - c.created_ms < 10000 && port_is_own_address(layer.status, c.local)) {
            layer.program_lookup(c);
        }
        ++it;
    }
    for (auto* set : {&layer.tcp_tab.ftp_local, &layer.tcp_tab.ftp_remote})
        std::erase_if(*set, [&](const auto& e) { return int64_t(e.second - now) <= 0; });
    const tcp_vars& v = the_tcp_vars();
    // The message is armed again only at three quarters of the limit, so a count hovering at the
    // limit does not repeat it. With a limit of 1000 that is 750 connections.
    if (layer.tcp.size() <= v.max_cons / 4 * 3)
        layer.tcp_tab.exhausted_reported = false;
    if (layer.stats.tcp_half_open_sessions <= int32_t(v.max_halfopen_cons / 4 * 3))
        layer.tcp_tab.half_open_reported = false;
}

// Drops stale sent records, not connections, and returns the number of connections. The limit of 2
// to the 25th microseconds is about 33.5 seconds. The age is a 32-bit unsigned difference and
// survives the clock's wrap: a stamp of 4294967200 seen at 100 is 196 us old.
uint32_t cons_expire_check(ts_analyze& layer, uint32_t now_us)
{
    for (auto& [key, c] : layer.tcp) {
        // A record the egress side never stamped has lost its packet by
        // the time a sent one would be stale.
        c->sent.remove_if([&](const tcp_sent_record& r) { return now_us - uint32_t(r.time_us) > (1u << 25); });
    }
    return uint32_t(layer.tcp.size());
}

// Stamps the sent record of a segment with its time and size on the line. A line_size of 0 marks a
// record as not yet stamped, so when the same sequence number was sent twice, the second packet
// gets the next record. If the caller gives no size, the IP length stands in.
void tcp_packet_leaves(const ts_info& info, uint32_t line_size)
{
    tcp_con* con = info.tcp;
    if (!con || info.received() || !(info.flags & tsf_segment))
        return;
    const uint8_t* tcp = info.entry.parse.transport_header;
    if (!tcp)
        return;
    const uint32_t start = cl::get_be32(tcp + 4);
    for (tcp_sent_record& r : con->sent) {
        if (r.start == start && r.line_size == 0) {
            r.time_us = global_driver_clock.microseconds.load();
            r.line_size = line_size ? line_size : r.ip_length;
            return;
        }
    }
}
