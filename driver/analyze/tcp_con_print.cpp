// tcp_con_print.cpp: the texts of a TCP connection (summary, directions, SYN
// information, flags, bulk score), the session log lines and the
// connection's own dump file with its segment records.
#include "driver/analyze/tcp_con_print.h"

#include <algorithm>

#include "common/format/format.h"
#include "common/text/escape_text.h"
#include "common/time/packed_time.h"
#include "common/trace/string_trace.h"
#include "common/trace/tracer.h"
#include "driver/classify/lists/program_access.h"
#include "driver/classify/l7/l7_protocols.h"
#include "driver/analyze/packet_dumps.h"
#include "driver/analyze/ts_analyze.h"
#include "driver/control/driver_clock.h"
#include "driver/control/global_settings.h"
#include "driver/control/version_text.h"

// Maps burst plus bulk_acc onto 0 to 100, where 524288 or more counts as full score.
uint32_t tcp_dir_bulk_score(const tcp_dir_state& d)
{
    const uint64_t s = std::min<uint64_t>(d.burst + d.bulk_acc, 524288);
    // Adding half the divisor rounds to the nearest percent: a sum of 2621 gives 0, 2622 gives 1,
    // and the capped 524288 gives exactly 100.
    return uint32_t((s * 100 + 262144) / 524288);
}

// Seven characters in fixed positions, so texts of different connections line up. With an mss of
// 1460 both ways, window scaling in one direction and sack in both, the result is "MwS----".
std::string tcp_con_flags_text(const tcp_con& con, bool regulating)
{
    // Upper case when both directions have the property, lower case when just one has it; which
    // one is not shown.
    auto letter = [](bool a, bool b, char up) {
        return a && b ? up : (a || b) ? char(up - 'A' + 'a') : '-';
    };
    std::string t;
    t += letter(con.tx.mss >= 1360, con.rx.mss >= 1360, 'M');
    t += letter(con.tx.wsopt, con.rx.wsopt, 'W');
    t += letter(con.tx.sack, con.rx.sack, 'S');
    t += letter(con.tx.tsopt, con.rx.tsopt, 'T');
    t += letter(con.tx.ecn, con.rx.ecn, 'E');
    t += regulating && (con.wl_bits & wl_receiving) ? 'R' : '-';
    // Bulk wins over lite, so a connection with both set shows only B.
    t += con.bulk ? 'B' : con.lite ? 'L' : '-';
    return t;
}

// The same properties as a number, but without losing the direction: in bits 0 to 9 the even bit
// is rx and the odd bit above it tx. Bulk and lite have separate bits and can both be set. An mss
// of 1460 both ways and sack on rx alone give 0x300 | 0x10 = 0x310.
uint32_t tcp_con_flag_bits(const tcp_con& c)
{
    return uint32_t(c.rx.ecn) | uint32_t(c.tx.ecn) << 1 | uint32_t(c.rx.tsopt) << 2 | uint32_t(c.tx.tsopt) << 3 |
           uint32_t(c.rx.sack) << 4 | uint32_t(c.tx.sack) << 5 | uint32_t(c.rx.wsopt) << 6 | uint32_t(c.tx.wsopt) << 7 |
           uint32_t(c.rx.mss >= 1360) << 8 | uint32_t(c.tx.mss >= 1360) << 9 | uint32_t(c.bulk) << 10 |
           uint32_t(c.lite) << 11;
}

namespace {
// The dash keeps a missing option apart from an offered scale of 0.
std::string wscale_text(const tcp_dir_state& d)
{
    return d.wsopt ? std::to_string(d.wscale) : std::string("-");
}
}  // namespace

std::string tcp_syn_info_print(const tcp_dir_state& d, const char* prefix)
{
    return cl::format("%?isn=%?  mss=%?  wscale=%?  sack=%?  tsopt=%?  ecn=%?\n", prefix, d.isn, d.mss, wscale_text(d),
                      int(d.sack), int(d.tsopt), int(d.ecn));
}

// The remote end is put first and the local end second.
std::string con_key_text(const con_key& k)
{
    connection_endpoint_pair p;
    p.first_address = cl::dual_ip_adr{k.remote};
    p.second_address = cl::dual_ip_adr{k.local};
    p.first_port = k.remote_port;
    p.second_port = k.local_port;
    return connection_to_string(p);
}

std::string tcp_con_text(const xcb_base& con)
{
    con_key k;
    k.remote = con.remote;
    k.local = con.local;
    k.remote_port = con.remote_port;
    k.local_port = con.local_port;
    return con_key_text(k);
}

// The values in parentheses are distances from isn, taken modulo 2^32 so that they survive
// sequence wrap: isn 4294967290 and seq 10 print 16.
std::string tcp_con_print_detail(const tcp_dir_state& d, bool rx, const char* prefix)
{
    const uint32_t now = uint32_t(global_driver_clock.milliseconds.load());
    // A zero rexmit_to leaves the field out. The signed difference turns negative once the time
    // has passed: 1500 ms ahead prints 1s, 2500 ms ago prints -2s.
    const std::string rexmit =
        d.rexmit_to ? cl::format("  rexmit_to=%?s", int32_t(d.rexmit_to - now) / 1000) : std::string();
    std::string t = cl::format(
        "%?isn=%?  seq=%? (%?)  acked=%? (%?)\n  winend=%? (%?)  max_win=%?  lim: winend=%? (%?)  max_win=%?\n"
        "  mss=%?  atu=%?  ltu=%?%?\n",
        prefix, d.isn, d.seq, uint32_t(d.seq - d.isn), d.acked, uint32_t(d.acked - d.isn), d.winend,
        uint32_t(d.winend - d.isn), d.max_win, d.lim_winend, uint32_t(d.lim_winend - d.isn), uint32_t(d.lim_max_win),
        d.mss, d.atu, d.ltu, rexmit);
    t += cl::format("  syn=%?  synack=%?  fin=%?  finack=%?  wscale=%?  sack=%?  tsopt=%?  ecn=%?  flow=%?  rst=%?\n",
                    int(d.syn), int(d.synack), int(d.fin), int(d.finack), wscale_text(d), int(d.sack), int(d.tsopt),
                    int(d.ecn), int(d.flow), int(d.rst));
    t += "  expand_rwin: ";
    if (!rx)
        t += cl::format("had_wsopt=%?  ", int(d.had_wsopt));
    t += cl::format("wscale_in=%?  wscale_out=%?\n", int(d.wscale_in), int(d.wscale_out));
    return t;
}

std::string tcp_con_print(const tcp_con& con, bool end_prefix, bool with_stats)
{
    static constexpr const char* states[] = {"none", "init", "open", "reset", "closed"};
    std::string t;
    if (end_prefix) {
        cl::packed_time n;
        cl::system_time_packed(n, false);
        t += cl::format("%?-%02?-%02? %02?:%02?:%02?.%03? end ", n.year(), n.month(), n.day(), n.hour(), n.minute(),
                        n.second(), n.millisecond());
    }
    const uint64_t now = global_driver_clock.milliseconds.load();
    const char* l7 = l7_display_name(con.l7_id());
    // The state is checked against the five names before indexing, and a larger value prints "?".
    // The timeout is a signed 32-bit difference, so an expired connection shows a negative number
    // of seconds.
    t += cl::format("tcp %?\ninitiated=%?  state=%?  seen/lost=%?/%?\ntimeout=%?s  program=%? (%?)  l7-prot=%?  "
                    "class=%?  time=%#,.3?s\n",
                    tcp_con_text(con), con.initiator ? "rx" : "tx", con.state <= 4 ? states[con.state] : "?",
                    int((con.prog_flags & 1) != 0), int((con.prog_flags & 2) != 0),
                    int32_t(uint32_t(con.expiry_ms) - uint32_t(now)) / 1000, uint32_t(con.program),
                    cl::program_name_text(analysis_program_name(con.program)), l7 ? l7 : "", con_class_name(con),
                    now - con.created_ms);
    t += tcp_con_print_detail(con.rx, true, "rx: ");
    t += tcp_con_print_detail(con.tx, false, "tx: ");
    if (with_stats) {
        // The statistics printer writes to a tracer list, so a temporary list with one sink
        // appends its output to t. The sink is removed before both locals go out of scope.
        cl::string_trace sink(&t);
        cl::tracer list;
        cl::tracer_add(&list, &sink);
        print_tcp_statistics(con.stats, &list, false);
        cl::tracer_remove(&list, &sink);
    }
    return t;
}

void tcp_dump_open(tcp_con& con)
{
    tcp_con_open_dump(con);
    if (the_tcp_vars().tcp_warn)
        cl::tracer_add_all(con.warn.make(), cl::tracer_list(0));
}

void tcp_session_start_log(const tcp_con& con)
{
    if (!the_tcp_vars().log_sessions)
        return;
    global_settings* gs = the_global_settings();
    if (!gs)
        return;
    cl::packed_time t;
    // Shifts the clock back by the connection's age, in units of 100 ns, so the line carries the
    // creation time even if it is logged later: an age of 250 ms gives -2500000.
    cl::system_time_packed(t, false, -int64_t(global_driver_clock.milliseconds.load() - con.created_ms) * 10000);
    const std::string text =
        cl::format("%?-%02?-%02? %02?:%02?:%02?.%03? start tcp %? initiated=%?\n", t.year(), t.month(), t.day(), t.hour(),
                   t.minute(), t.second(), t.millisecond(), tcp_con_text(con), con.initiator ? "rx" : "tx") +
        tcp_syn_info_print(con.rx, "rx: ") + tcp_syn_info_print(con.tx, "tx: ");
    cl::trace_write(&gs->session_log_list, text);
}

// Unlike the start line, this does not consult log_sessions: a call writes the entry whenever the
// global settings exist.
void tcp_session_end_log(const tcp_con& con)
{
    global_settings* gs = the_global_settings();
    if (!gs)
        return;
    // Asked for without statistics because they are appended to the same string below; passing
    // true would print them twice.
    std::string text = tcp_con_print(con, true, false);
    cl::string_trace sink(&text);
    cl::tracer list;
    cl::tracer_add(&list, &sink);
    print_tcp_statistics(con.stats, &list, false);
    cl::tracer_remove(&list, &sink);
    text += '\n';
    cl::trace_write(&gs->session_log_list, text);
}
