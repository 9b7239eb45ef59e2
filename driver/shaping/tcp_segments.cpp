// tcp_segments.cpp: one segment of a tracked TCP connection: SYN rules and
// options, sent-segment records, acknowledgements with duplicate ACKs, SACK
// and round-trip samples, RST verification, FINs and the state machine.
#include <algorithm>
#include <cstring>

#include "common/format/format.h"
#include "common/packet/dump.h"
#include "common/packet/headers.h"
#include "common/time/packed_time.h"
#include "common/trace/tracer.h"
#include "driver/analyze/measure_calls.h"
#include "driver/analyze/meta_dump.h"
#include "driver/analyze/packet_dumps.h"
#include "common/trace/file_trace.h"
#include "driver/control/driver_clock.h"
#include "driver/analyze/tcp_con_print.h"
#include "driver/classify/lists/program_access.h"
#include "driver/control/chain_parts.h"
#include "driver/measure/stat_keeper.h"
#include "driver/shaping/tcp_tracker.h"
#include "driver/shaping/ts_wlimit.h"

namespace {

uint64_t now_ms()
{
    return global_driver_clock.milliseconds.load();
}

void plog(tcp_segment_ctx& c, const std::string& text)
{
    packet_log_kind(*c.pkt, c.d == 1, text, false);
}

void add_rate(tcp_segment_ctx& c)
{
    c.con->rate_ip[2 + c.d] += c.pkt->ip_len;
    c.con->flags |= xcb_changed;
}

// The sender's highest sequence moves to the segment's end. The local host
// drops received data that start at or beyond the window it granted, so
// those are no data it was sent; what it sends itself counts whole.
void note_highest(tcp_segment_ctx& c)
{
    tcp_dir_state& S = *c.s;
    const uint32_t end = c.seq + c.payload + ((c.flags & tcp_fin) ? 1 : 0);
    if (seq_diff(end, S.highest) > 0 && !received_beyond_window(c, c.seq))
        S.highest = end;
}

// Records a sent segment that carries sequence space, ordered by sequence
// with the highest first; an overlapping segment is not recorded.
void record_sent(tcp_segment_ctx& c, uint32_t start, uint32_t end)
{
    std::list<tcp_sent_record>& list = c.con->sent;
    auto pos = list.begin();
    for (; pos != list.end(); ++pos) {
        if (seq_diff(end, pos->start) > 0 && seq_diff(start, pos->end) < 0)
            return;
        if (seq_diff(pos->end, start) <= 0)
            break;
    }
    tcp_sent_record r;
    r.time_us = c.pkt->time_us;
    r.ip_length = c.pkt->ip_len;
    r.start = start;
    r.end = end;
    const int hop_ttl = pinger_min_hop_ttl(*c.pkt);
    r.beyond_hop = hop_ttl > 0 && c.pkt->ttl >= hop_ttl;
    list.insert(pos, r);
}

// The segment record of the connection's dump: the packet's text and a
// line with direction, flags, sequence numbers relative to the ISNs,
// window and payload length and the options.
void dump_segment(tcp_segment_ctx& c)
{
    tcp_con& k = *c.con;
    const bool syn = c.flags & tcp_syn;
    std::string line = cl::format(">%?%?%?%?", c.d ? "rx " : "tx ", syn ? "SYN " : "",
                                  (c.flags & tcp_fin) ? "FIN " : "", (c.flags & tcp_rst) ? "RST " : "");
    line += syn ? cl::format("seq=%?", c.seq) : cl::format("seq=%? (%?)", uint32_t(c.seq - c.s->isn), c.seq);
    if (c.flags & tcp_ack)
        line += cl::format(" ack=%? (%?)", uint32_t(c.ack - c.o->isn), c.ack);
    line += cl::format(" win=%? (%?)", syn ? c.win : c.win << c.s->wscale, c.payload);
    if (c.hdr_len > 20 && c.options) {
        // The options follow the 20 header bytes.
        uint8_t header[60];
        std::memcpy(header, c.tcp, 20);
        std::memcpy(header + 20, c.options, c.hdr_len - 20);
        cl::tcp_options_to_string(line, header, c.hdr_len);
    }
    line += '\n';
    cl::trace_write(k.dump.get(), tcp_dump_packet_text(*c.pkt) + line);
    const uint64_t limit = the_analysis_vars().max_session_dump_size;
    if (limit != 0 && k.dump_file &&
        k.dump_file->last_file_size() + uint64_t(k.dump_file->pending_bytes()) > limit)
        tcp_dump_close(k, false);
}

// While the port regulates reception among at least two limited
// connections, a connection that just completed its handshake starts with
// no more window than its round trip needs at its share of the receive
// rate, instead of opening fully and flooding the line's queue before the
// next share step.
void handshake_share(tcp_segment_ctx& c)
{
    chain_parts* chain = c.layer ? c.layer->chain : nullptr;
    const stat_keeper* k = chain ? chain->keeper : nullptr;
    if (!k || !chain->wlimit || !stat_keeper_regulating(k) || k->limited_cons < 2 || k->maxrx <= 4000)
        return;
    chain->wlimit->rtt_cap(*c.con, std::max<uint32_t>(k->maxrx / k->limited_cons, 1));
}

}  // namespace

void tcp_syn_options_parse(tcp_segment_ctx& c)
{
    if (!c.options)
        return;
    const uint8_t* o = c.options;
    const uint32_t n = c.hdr_len - 20;
    const bool syn = c.flags & tcp_syn;
    for (uint32_t i = 0; i < n;) {
        const uint8_t kind = o[i];
        if (kind == 0)
            break;
        if (kind == 1) {
            ++i;
            continue;
        }
        if (i + 1 >= n)
            break;
        const uint8_t len = o[i + 1];
        if (len < 2 || i + len > n)
            break;
        switch (kind) {
        case 2:
            if (len == 4 && syn) {
                c.s->mss = cl::get_be16(o + i + 2);
                if (c.s->mss < 28) {
                    plog(c, cl::format("~~tcp: mss %? too small\n", c.s->mss));
                    c.con->trouble = 1;
                    c.s->mss = 28;
                }
                c.s->ltu = 0;
            }
            break;
        case 3:
            if (len == 3 && syn) {
                c.s->wscale = std::min<uint8_t>(o[i + 2], 14);
                c.s->wsopt = true;
            }
            break;
        case 4:
            if (len == 2 && syn)
                c.s->sack = true;
            break;
        case 5:
            break;
        case 8:
            if (syn)
                c.s->tsopt = true;
            break;
        default:
            plog(c, cl::format("~~tcp: unknown option %?%?\n", kind, syn ? " in SYN" : ""));
            c.con->trouble = 1;
            break;
        }
        i += len;
    }
}

bool tcp_second_syn_check(tcp_segment_ctx& c)
{
    tcp_dir_state& S = *c.s;
    tcp_dir_state& O = *c.o;
    count_both(c, &tcp_segment_stats::data, c.pkt->ip_len);
    const bool with_ack = c.flags & tcp_ack;
    if (S.syn) {
        if (c.seq != S.isn) {
            c.con->trouble = 1;
            if (S.synack) {
                plog(c, cl::format("~~tcp: invalid second SYN with different ISN %? (expected %?)\n", c.seq, S.isn));
                return false;
            }
        }
        if (with_ack && O.synack && !(seq_diff(c.ack, O.isn) > 0 && seq_diff(c.ack, O.seq) >= 0)) {
            c.con->trouble = 1;
            plog(c, cl::format("~~tcp: invalid second SYN-ACK with different ACK %? (expected %?)\n", c.ack, O.seq));
            return false;
        }
        if (c.seq == S.isn)
            count_both(c, &tcp_segment_stats::resent, c.pkt->ip_len);
        else
            count_both(c, &tcp_segment_stats::double_syn);
        if (S.synack)
            return false;
        if (c.seq != S.isn)
            plog(c, cl::format("~~tcp: using second SYN with different ISN %? (expected %?)\n", c.seq, S.isn));
    }
    S.syn = true;
    S.isn = c.seq;
    S.seq = S.highest = c.seq + 1;
    S.acked = c.seq;
    if (!with_ack) {
        S.winend = S.lim_winend = c.seq + 1;
        S.syn_win = S.lim_syn_win = uint16_t(c.win);
    } else {
        S.winend = c.seq + 1 + O.syn_win;
        S.lim_winend = c.seq + 1 + O.lim_syn_win;
    }
    S.flow = true;
    ++c.seq;
    tcp_syn_options_parse(c);
    S.ecn = with_ack ? (c.flags & tcp_ece) && !(c.flags & tcp_cwr) : (c.flags & tcp_ece) && (c.flags & tcp_cwr);
    if (S.syn && O.syn && !(S.wsopt && O.wsopt))
        S.wscale = O.wscale = 0;
    return true;
}

bool tcp_rst_verify(tcp_segment_ctx& c)
{
    tcp_con& k = *c.con;
    tcp_dir_state& S = *c.s;
    tcp_dir_state& O = *c.o;
    const uint32_t seq = c.seq;
    auto accept = [&] {
        // Once it has the remote side's SYN, the local host takes a RST only
        // at the sequence it expects next (RFC 5961 3.2): the end of what
        // came in order, or what it acknowledged last where the stream
        // skipped a hole it still lacks. Anywhere else in the window it
        // answers with a challenge ACK and keeps the connection, and so does
        // the record.
        if (c.d == 1 && S.syn && seq != S.seq && !(S.synack && seq == S.acked)) {
            cl::trace_write(k.warn.get(), cl::format("tcp: %?: RST at %? not at the expected %?, connection kept\n",
                                                     tcp_packet_text(c), seq, S.seq));
            k.trouble = 1;
            return false;
        }
        tcp_con_set_state(k, tcp_state_reset, 5000);
        S.rst = true;
        return true;
    };
    if (k.state == tcp_state_reset || k.state == tcp_state_closed)
        return true;
    if (S.syn && O.syn && int32_t(seq + S.max_win - S.acked) >= -1 && seq_diff(seq, S.winend) < 0)
        return accept();
    const bool both = S.synack && O.synack;
    // A side that sent no SYN can only answer the other side's SYN: its RST
    // counts with an ACK of that SYN, never by its sequence number, which
    // nothing has synchronised yet.
    const bool answers_syn = !S.syn && O.syn;
    if (!both && (c.flags & tcp_ack) && seq_diff(c.ack, O.acked) >= (answers_syn ? 1 : 0) &&
        seq_diff(c.ack, O.seq) <= 0) {
        if (seq == 0 && O.syn)
            return accept();
        if (!S.syn && O.syn)
            return accept();
        if (S.syn && O.synack && seq_diff(seq, S.acked) >= 0 && seq_diff(seq, S.seq) <= 0)
            return accept();
    }
    if (!answers_syn && O.syn && !both && !(c.flags & tcp_ack) && seq == O.isn)
        return accept();
    if (!answers_syn && seq_diff(seq, S.acked - S.max_win) >= 0 && seq_diff(seq, S.seq) <= 0)
        return accept();
    cl::trace_write(k.warn.get(), cl::format("tcp: %?: unverified RST!\n", tcp_packet_text(c)));
    k.trouble = 1;
    return false;
}

void tcp_rtt_sample(tcp_segment_ctx& c, bool handshake)
{
    std::list<tcp_sent_record>& list = c.con->sent;
    while (!list.empty()) {
        tcp_sent_record& r = list.back();
        if (seq_diff(r.end, c.ack) > 0)
            break;
        if (r.line_size != 0)
            keeper_add_tcp_rtt_sample(r.time_us, r.line_size, r.beyond_hop && r.end == c.ack, *c.con, *c.pkt);
        list.pop_back();
    }
    if (handshake)
        handshake_share(c);
}

void tcp_ack_process(tcp_segment_ctx& c)
{
    tcp_con& k = *c.con;
    tcp_dir_state& S = *c.s;
    tcp_dir_state& O = *c.o;
    const uint32_t ack = c.ack;
    const bool was_synack = O.synack;
    if (!O.synack) {
        O.seq = O.highest = ack;
        O.acked = O.isn = ack - 1;
    }
    // An acknowledgement beyond what the other side sent is forged or
    // corrupt: it is counted and otherwise ignored, so that it moves neither
    // the sequence state nor the window end.
    if (seq_diff(ack, O.seq) > 0) {
        count_both(c, &tcp_segment_stats::acks_for_unsent);
        plog(c, cl::format("~~tcp: ACK for unsent data! ack=%? acked=%? seq=%?\n", ack, O.acked, O.seq));
        k.trouble = 1;
        return;
    }
    const uint32_t old_winend = O.winend;
    if (!c.driver_built)
        O.winend = ack + c.win;
    const int32_t da = seq_diff(ack, O.acked);
    const int32_t ds = seq_diff(ack, O.seq);
    protocol_stats* p = k.port_stats;
    if (da > 0) {
        O.acked = ack;
        if (!O.synack) {
            O.synack = true;
            if (S.synack) {
                k.state = tcp_state_open;
                if (p) {
                    --p->tcp_half_open_sessions;
                    ++p->tcp_total_sessions;
                    ++p->tcp_active_sessions;
                }
                tcp_session_start_log(k);
                if (c.layer && !is_all_zero(k.local) && port_is_own_address(c.layer->status, k.local))
                    established_local_signal();
                if (dump_switch_meta())
                    meta_dump_packet_line(*c.pkt, k, 0);
            }
        }
        if (O.fin && !O.finack && ds >= 0) {
            O.finack = true;
            if (S.finack) {
                tcp_con_set_state(k, tcp_state_closed, 5000);
                if (p && !k.end_counted) {
                    ++p->tcp_orderly_releases;
                    --p->tcp_active_sessions;
                }
                k.end_counted = 1;
            }
        }
        if (c.d == 1)
            tcp_rtt_sample(c, !was_synack && O.synack);
    }
    if (da >= 0 && k.state != tcp_state_closed && k.state != tcp_state_reset) {
        if (O.fin && !S.fin) {
            k.state = tcp_state_open;
            k.expiry_ms = now_ms() + 600000;
        } else if (!O.fin && !S.fin) {
            S.flow = true;
            if (O.flow && k.state == tcp_state_open) {
                O.flow = false;
                tcp_con_set_state(k, tcp_state_open, 8500000);
            }
        }
    }
    if (ds >= 0)
        O.rexmit_to = 0;
    if (da > 0) {
        O.dup_acks = 0;
    } else if (da == 0 && c.payload == 0 && !(c.flags & (tcp_syn | tcp_fin)) && ack + c.win == old_winend &&
               (c.d == 0 || seq_diff(O.seq, O.acked) > 0)) {
        if (O.dup_acks < 5) {
            ++O.dup_acks;
            if (O.dup_acks == 3)
                count_both(c, &tcp_segment_stats::duplicate_acks);
        }
    }
    tcp_options_walk(c.options, c.hdr_len - 20, [&](uint8_t kind, const uint8_t* option, uint8_t length) {
        if (kind != 5 || length % 8 != 2)
            return;
        // A block covers data the other side sent, at most one of its
        // windows below what is acknowledged (a duplicate report); others
        // are ignored and the segment counted once. Blocks report data
        // behind a hole, beyond the stream's in-order end: they are bounded
        // by the highest sequence seen.
        const uint32_t lowest = O.acked - O.max_win;
        const uint32_t sent = sent_end(O);
        bool invalid = false;
        for (uint32_t b = 2; b + 8 <= length; b += 8) {
            const uint32_t left = cl::get_be32(option + b), right = cl::get_be32(option + b + 4);
            if (seq_diff(right, left) <= 0 || seq_diff(right, sent) > 0 || seq_diff(left, lowest) < 0) {
                invalid = true;
                continue;
            }
            c.port->sacked_ranges.add(c.d, right - left);
            c.stats->sacked_ranges.add(c.d, right - left);
        }
        count_both(c, &tcp_segment_stats::with_sack);
        if (invalid) {
            count_both(c, &tcp_segment_stats::invalid_sack);
            plog(c, cl::format("~~tcp: SACK block outside the window! acked=%? seq=%?\n", O.acked, sent));
            k.trouble = 1;
        }
    });
}

bool tcp_segment_process(tcp_segment_ctx& c)
{
    tcp_con& k = *c.con;
    tcp_dir_state& S = *c.s;
    tcp_dir_state& O = *c.o;
    ts_info& info = *c.pkt;
    if (k.state == tcp_state_none)
        tcp_dump_open(k);
    c.seq = cl::get_be32(c.tcp + 4);
    c.ack = cl::get_be32(c.tcp + 8);
    c.win = cl::get_be16(c.tcp + 14);
    c.driver_built = false;
    if (k.dump.sinks() != 0)
        dump_segment(c);
    if (c.payload || (c.flags & (tcp_syn | tcp_fin)))
        info.flags |= tsf_segment;
    if (c.payload || (c.flags & (tcp_syn | tcp_fin | tcp_rst)))
        info.flags2 |= tsf2_data_or_control;
    if (k.state == tcp_state_reset) {
        if (c.flags & tcp_rst) {
            count_both(c, &tcp_segment_stats::good, info.ip_len);
            add_rate(c);
        } else {
            count_both(c, &tcp_segment_stats::after_reset, info.ip_len);
        }
        return true;
    }
    if (c.flags & tcp_rst) {
        if (!tcp_rst_verify(c)) {
            count_both(c, &tcp_segment_stats::invalid_rst);
            plog(c, "~~bad RST\n");
            return true;
        }
        if (!k.end_counted && k.port_stats) {
            k.end_counted = 1;
            if (S.synack && O.synack) {
                ++k.port_stats->tcp_abortive_releases;
                --k.port_stats->tcp_active_sessions;
            } else {
                ++k.port_stats->tcp_failed_attempts[k.initiator];
            }
        }
        count_both(c, &tcp_segment_stats::good, info.ip_len);
        add_rate(c);
        return true;
    }
    if (c.flags & tcp_syn) {
        if (!tcp_second_syn_check(c)) {
            count_both(c, &tcp_segment_stats::invalid_syn);
            plog(c, "~~bad SYN\n");
            return true;
        }
        if (k.state == tcp_state_none || k.state == tcp_state_init)
            tcp_con_set_state(k, tcp_state_init, 20000);
    } else {
        c.win <<= S.wscale;
    }
    if (c.d == 0 && c.payload && !(c.flags & (tcp_fin | tcp_syn | tcp_rst | tcp_urg | tcp_ece | tcp_cwr)) &&
        the_tcp_vars().resend_in_queue && tcp_resend_in_queue_check(c))
        return false;
    count_both(c, &tcp_segment_stats::good, info.ip_len);
    add_rate(c);
    O.max_win = std::max(O.max_win, c.win);
    if (S.syn)
        note_highest(c);
    if (c.d == 0) {
        const uint32_t start = c.seq - ((c.flags & tcp_syn) ? 1 : 0);
        const uint32_t end = c.seq + c.payload + ((c.flags & tcp_fin) ? 1 : 0);
        if (start != end && seq_diff(end, S.seq) >= 0)
            record_sent(c, start, end);
    }
    if (!(S.syn && O.syn))
        return true;
    if (c.flags & tcp_ack)
        tcp_ack_process(c);
    if (!(S.synack && O.synack))
        return true;
    if (c.payload)
        tcp_burst_account(c);
    if (tcp_sequence_check(c))
        return true;
    for (;;) {
        do {
            tcp_con_inspect_payload(c);
            if ((c.flags & tcp_fin) && !S.fin) {
                S.seq = c.seq + c.payload + 1;
                S.fin = true;
                if (k.state != tcp_state_closed && k.state != tcp_state_reset)
                    k.state = tcp_state_open;
                k.expiry_ms = now_ms() + (O.fin ? 60000 : 600000);
            }
        } while (tcp_queue_next(c));
        // A full queue skipped to held data before this segment: it is placed
        // again now that the data before it went through (each round takes
        // at least one held segment, so this ends).
        if (!c.deferred)
            return true;
        c.deferred = false;
        c.seq = c.deferred_seq;
        c.payload = c.deferred_payload;
        c.flags = c.deferred_flags;
        if (tcp_sequence_place(c))
            return true;
    }
}
