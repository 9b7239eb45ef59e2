// udp_analysis.cpp: the UDP connection table of a port: per-datagram checks
// and counting, finding or creating the connection, layer-7 and RTP work,
// the queried DNS names, raised DNS answer TTLs, expiry and release.
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "common/format/format.h"
#include "common/msg/dns.h"
#include "common/packet/checksum.h"
#include "common/trace/tracer.h"
#include "driver/analyze/measure_calls.h"
#include "driver/analyze/meta_dump.h"
#include "driver/analyze/packet_dumps.h"
#include "driver/classify/lists/program_access.h"
#include "driver/analyze/ts_analyze.h"
#include "driver/classify/l7/l7_detectors.h"
#include "driver/classify/l7/rdns_cache.h"
#include "driver/analyze/dns_query_names.h"
#include "driver/classify/rules/temp_prio.h"
#include "driver/control/driver_clock.h"
#include "driver/control/chain_parts.h"
#include "driver/control/shared_stat_info.h"

namespace {
// Checks each datagram, files it under a flow keyed by remote and local address and port, and
// passes its payload to protocol detection, with the results landing in the flow record and the
// port's counters. Control enters through analyze_non_tcp; udp_cons_expire and rtp_sources_timeout
// later retire what it made. A payload split over spans travels in the member scratch, which must
// be empty between datagrams. A flow is first marked ended and only removed about ten seconds
// later. The queried names are the one process-wide state here, guarded by their own lock.
std::mutex dns_names_lock;
std::map<std::string, uint32_t> dns_names;
// Caps distinct keys, not counts: with 1000 entries held, a known key still counts up while a new
// one is dropped until dns_names_take empties the map.
constexpr size_t dns_names_max = 1000;

// Accepts ASCII letters, digits and three punctuation marks, whatever the locale. An empty name
// passes, so dns_work tests for that itself.
bool host_name_chars(const std::string& name)
{
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}
}  // namespace

void dns_names_add(const std::string& name)
{
    std::lock_guard<std::mutex> hold(dns_names_lock);
    auto it = dns_names.find(name);
    if (it != dns_names.end())
        ++it->second;
    else if (dns_names.size() < dns_names_max)
        dns_names.emplace(name, 1);
}

std::map<std::string, uint32_t> dns_names_take()
{
    std::lock_guard<std::mutex> hold(dns_names_lock);
    // Taking and emptying happen under one lock, so a name added concurrently is counted in
    // exactly one batch.
    return std::exchange(dns_names, {});
}

udp_con::udp_con() = default;
udp_con::~udp_con() = default;

// Gives up one reference and nulls the caller's pointer, so a second call through the same
// variable does nothing. The closing output runs only for the last reference, and must precede
// delete_record because it still reads the connection.
void udp_con_release(udp_con*& con)
{
    if (!con)
        return;
    if (--con->refs == 0) {
        con_dump_end_line(*con, true);
        con->detector.reset();
        if (dump_switch_meta())
            meta_dump_end(*con, global_driver_clock.microseconds.load());
        udp_map::delete_record(con);
    }
    con = nullptr;
}

// True keeps the dump. In mode 3, a session with data and l7 0 is dropped, while one with data and
// l7 12 is kept. Unlisted modes drop, as mode 4 does.
bool session_dump_keep(uint32_t mode, bool trouble, int l7, bool data, bool expanded)
{
    switch (mode) {
    case 0: return true;
    case 1: return !trouble;
    case 2: return !data;
    case 3: return !data || l7 != 0;
    case 4: return false;
    case 5: return !expanded;
    default: return false;
    }
}

void ts_analyze::apply_temp_prio(xcb_base& con)
{
    if (chain && chain->regular_set)
        temp_prio_apply(*chain->regular_set, con);
}

void ts_analyze::program_lookup(xcb_base& con)
{
    con_program_update(con);
    // A program of 0 means not yet known, so the priority entries wait until the lookup has found
    // one.
    if (con.program != 0)
        apply_temp_prio(con);
}

void ts_analyze::analyze_non_tcp(ts_info& info)
{
    const analysis_vars& v = the_analysis_vars();
    if (!info.hdr)
        return;
    const int dir = info.received() ? 1 : 0;
    const uint32_t n = info.ip_len;
    // Datagrams with this flag are still checked, but they touch no counter here and never reach
    // the connection table.
    const bool own = info.flags & tsf_net_talk;
    const uint8_t* u = info.entry.parse.transport_header;
    // The length field must cover the 8-byte header and fit the transport data: with 20 bytes
    // there, 7 and 30 both fail, while 12 passes and the rest is ignored. The payload length
    // computed further down relies on this not to wrap below zero.
    if (!(info.entry.parse.kind & cl::packet_info::kind_udp) || !u || cl::get_be16(u + 4) > info.entry.parse.transport_length + 0u ||
        cl::get_be16(u + 4) < 8) {
        if (!own)
            stats.udp_header_errors.add(dir, n);
        return;
    }
    if (dir == 1) {
        // The offload verdict comes first; the sum is computed only when the hardware gave none
        // and the setting asks for it. A zero checksum over IPv4 means the sender made none, so it
        // is skipped, but over IPv6 it gets no such exemption.
        bool bad = offload_l4_failed(info.entry.offload_flags);
        if (!bad && !offload_l4_checked(info.entry.offload_flags) && v.checksum_udp &&
            (cl::get_be16(u + 6) != 0 || info.entry.parse.is_ipv6())) {
            // The block reads across its spans; positions count from the frame's start.
            info.packet->set_pos(info.entry.parse.transport_offset);
            bad = cl::transport_checksum_check(*info.packet, info.entry.parse) != 0;
        }
        if (bad) {
            if (!own)
                stats.udp_checksum_errors.add(dir, n);
            return;
        }
    }
    if (own)
        return;
    stats.udp_good.add(dir, n);
    // A sent datagram that is only a header may belong to the pinger; it has been counted as good
    // but must not open a flow.
    if (dir == 0 && info.entry.parse.transport_length == 8 && pinger_note_udp_ping_sent(info))
        return;
    bool created = false, own_local = false;
    udp_con* con = udp_con_find_or_create(info, u, created, own_local);
    // Null when the table is full; the datagram then stays counted but gets no further analysis.
    info.udp = con;
    if (!con)
        return;
    con->flags |= xcb_changed;
    udp_con_dump_packet(info, *con);
    // A new connection takes the class of the first temporary priority
    // entry of the port's regular class set that matches it.
    if (created && chain && chain->regular_set)
        temp_prio_apply(*chain->regular_set, *con);

    // The payload: in place when it lies in the span of the UDP header, else
    // joined from the spans.
    const uint32_t payload_length = cl::get_be16(u + 4) - 8u;
    uint8_t* payload = nullptr;
    for (uint64_t i = 0; i < info.packet->spans_in_use(); ++i) {
        const cl::tb_span& s = info.packet->spans()[i];
        if (u >= s.data && u < s.data + s.length) {
            if (u + 8 + payload_length <= s.data + s.length)
                payload = const_cast<uint8_t*>(u) + 8;
            // Only one span can hold the header, so the search ends here even if the payload runs
            // past that span and has to be joined.
            break;
        }
    }
    if (!payload) {
        info.packet->set_pos(info.entry.parse.transport_offset + 8u);
        // Stops at the length the header gives, so trailing bytes are not taken in. It can also
        // end early when the block runs out, which is why the length used afterwards is the number
        // of bytes actually joined.
        while (scratch.size() < payload_length && info.packet->remaining()) {
            cl::mem_span s = info.packet->next_span(uint32_t(payload_length - scratch.size()));
            if (!s.length)
                break;
            scratch.append(reinterpret_cast<const char*>(s.data), s.length);
        }
    }
    const uint32_t have = payload ? payload_length : uint32_t(scratch.size());
    const uint8_t* data = payload ? payload : reinterpret_cast<const uint8_t*>(scratch.data());
    udp_payload_work(info, *con, data, have);
    if (dump_switch_meta()) {
        if (created || (con->program == 0 && own_local))
            meta_dump_udp_con_line(*this, *con, false);
        meta_dump_packet_line(info, *con, 0);
    }
    // Tested after detection, so the datagram that settles the id is handled too. A null payload
    // tells dns_work to read scratch, which therefore may be cleared only afterwards.
    if (con->l7_id() == 12)
        dns_work(info, *con, payload, have);
    scratch.clear();
}

void ts_analyze::udp_payload_work(ts_info& info, udp_con& con, const uint8_t* data, uint32_t length)
{
    const analysis_vars& v = the_analysis_vars();
    if (!con.detector) {
        // A flow made while detection was off is settled at its first
        // datagram, as one whose detection just ended.
        if (!con.done) {
            con.done = 1;
            con_set_host_name(con, dns_name_lookup(con.remote));
        }
        return;
    }
    const int dir = info.received() ? 1 : 0;
    bool ended = false;
    if (v.l7_detect) {
        // An empty datagram leaves the detector in place, so a later one with data can still
        // decide.
        if (length == 0)
            return;
        if (con.detector->detect(dir, data, length)) {
            con.set_l7_id(con.detector->protocol_id());
            // Temporary priority entries may select by protocol.
            if (chain && chain->regular_set)
                temp_prio_apply(*chain->regular_set, con);
        } else if (v.analyze_rtp) {
            // Milliseconds cut to 32 bits, which wrap after about 49 days; ages must be taken as
            // unsigned 32-bit differences, as rtp_sources_timeout does.
            const uint32_t t = uint32_t(info.time_us / 1000);
            // Read before parsing, which may add a source: the timer is armed only when the table
            // goes from empty to filled.
            const bool was_empty = rtp.sources.empty();
            rtp.trace = v.rtp_trace;
            rtp.out = analysis_trace();
            const bool rtcp = rtp.rtcp_parse(data, length, t);
            const bool is_rtp = !rtcp && rtp.rtp_check(data, length, t, v.strict_rtp_check);
            if (rtcp || is_rtp) {
                (rtcp ? stats.rtcp_packets : stats.rtp_packets).add(dir, length);
                if (was_empty && !rtp.sources.empty()) {
                    rtp_timer_armed = true;
                    arm_timer(rtp_timer, 1000, &ts_analyze::rtp_sources_timeout);
                    if (v.rtp_trace)
                        cl::trace_write(analysis_trace(), "RTP: Source timer started\n");
                }
                stats.rtp_sources = rtp.sources.size();
                con.set_l7_id(41);
                ended = true;
            }
        }
        // Copied out on each pass because the detector, which holds them, may be destroyed just
        // below.
        con.prot_data = con.detector->protocol_data();
        con_set_host_name(con, con.detector->host_name());
        if (ended || con.detector->is_finished())
            con.detector.reset();
    } else {
        // Detection was switched off while this flow still had a detector; dropping it lets the
        // flow be settled below.
        con.set_l7_id(0);
        con.detector.reset();
    }
    if (!con.detector) {
        // Detection is over: classification may now settle the class.
        con.done = 1;
        // Has no effect if the detector already supplied a name, since the first one set is
        // locked.
        con_set_host_name(con, dns_name_lookup(con.remote));
    }
}

void ts_analyze::dns_work(ts_info& info, udp_con&, uint8_t* payload, uint32_t length)
{
    const analysis_vars& v = the_analysis_vars();
    const uint8_t* data = payload ? payload : reinterpret_cast<const uint8_t*>(scratch.data());
    if (v.store_dns_names && !info.received()) {
        cl::dns_message msg;
        if (cl::dns_message_parse(msg, data, length)) {
            for (const cl::dns_question& q : msg.questions) {
                // Types 1 and 28 are the A and AAAA address queries; 253 characters is the longest
                // name DNS allows in text form.
                if ((q.type == 1 || q.type == 28) && !q.name.empty() && q.name.size() <= 253 &&
                    host_name_chars(q.name))
                    dns_names_add(dns_query_key(q.type, q.name));
            }
        }
    }
    // Raised TTLs are written in place; a payload joined from several
    // spans is not the packet's memory and is left alone.
    if (v.patch_dns_ttl > 0 && info.received() && payload) {
        cl::dns_message msg;
        std::string first;
        std::vector<std::string> changed;
        cl::dns_message_parse_answers(msg, payload, length, v.patch_dns_ttl, first, changed);
        // The payload was altered in the packet itself, so its UDP checksum must be rebuilt,
        // starting from the transport header.
        if (!changed.empty()) {
            info.packet->set_pos(info.entry.parse.transport_offset);
            cl::set_transport_checksum(*info.packet, info.entry.parse);
        }
    }
}

// Orders the key by remote and local side, so both directions find one record: a datagram sent
// from port 50000 to 53 and the reply from 53 to 50000 both give remote 53, local 50000. Returns
// null when a new flow does not fit.
udp_con* ts_analyze::udp_con_find_or_create(ts_info& info, const uint8_t* u, bool& created, bool& own)
{
    const analysis_vars& v = the_analysis_vars();
    const int dir = info.received() ? 1 : 0;
    con_key key;
    if (dir == 0) {
        std::memcpy(key.remote.data(), info.dst, 16);
        std::memcpy(key.local.data(), info.src, 16);
        key.remote_port = cl::get_be16(u + 2);
        key.local_port = cl::get_be16(u);
    } else {
        std::memcpy(key.remote.data(), info.src, 16);
        std::memcpy(key.local.data(), info.dst, 16);
        key.remote_port = cl::get_be16(u);
        key.local_port = cl::get_be16(u + 2);
    }
    const uint64_t now_ms = global_driver_clock.milliseconds.load();
    udp_con* con = udp.record(key);
    created = con == nullptr;
    own = false;
    if (created) {
        if (key.remote_port == 53)
            dns_query_ends_previous(key);
        if (udp.size() >= v.max_udp_cons) {
            // Reported once per shortage; udp_cons_expire resets the flag when the table has
            // drained enough.
            if (!udp_exhausted) {
                udp_exhausted = true;
                cl::trace_write(analysis_trace(),
                                cl::format("udp: %?: %? connections exhausted\n",
                                           cl::format("%#?:%? to %#?:%?", cl::dual_ip_adr{key.remote},
                                                      key.remote_port, cl::dual_ip_adr{key.local}, key.local_port),
                                           v.max_udp_cons));
            }
            return nullptr;
        }
        // In the table's arena; no room there is what it was with new.
        con = udp.make_record();
        if (!con)
            throw std::bad_alloc();
        // A provisional host: it is not locked, so the first real name replaces it.
        con->host = address_text(key.remote, false);
        con->flags = uint8_t(xcb_changed | (is_v4_mapped(key.local) ? 0 : xcb_ipv6));
        con->remote = key.remote;
        con->local = key.local;
        con->remote_port = key.remote_port;
        con->local_port = key.local_port;
        con->serial = next_connection_serial();
        con->created_us = info.time_us;
        con->created_ms = now_ms;
        con->dump_mode = uint8_t(v.dump_sessions & 7);
        // Without detection a flow needs no detector: its first datagram
        // settles it.
        if (v.l7_detect)
            con->detector.reset(new_l7_udp_detector());
        udp_con_open_dump(*con);
        udp.emplace(key, con);
        ++stats.udp_active_sessions;
        ++stats.udp_total_sessions;
        if (udp.size() > stats.udp_peak_sessions)
            stats.udp_peak_sessions = udp.size();
    }
    con->expiry_ms = now_ms + v.udp_timeout;
    con->bytes[dir] += info.ip_len;
    con->pkts[dir] += 1;
    con->rate[2 + dir] += info.ip_len;
    if (con->program == 0) {
        own = !is_all_zero(con->local) && port_is_own_address(status, con->local);
        if (own) {
            const uint32_t version = program_table_version();
            // While the program is unknown, the lookup is repeated only after the program table
            // has changed, not for each datagram.
            if (created || con->owner_version != version) {
                con->owner_version = version;
                con_program_update(*con);
            }
            if (con->program == 0 && created && dir == 0)
                owner_request_signal();
        } else {
            // The local address is not the port's own, so no lookup is made; a nonzero program
            // also keeps later datagrams from trying again.
            con->pid = -3;
            con->program = 2;
        }
    }
    return con;
}

void ts_analyze::dns_query_ends_previous(const con_key& key)
{
    // A new query from another local port ends the previous one to the same
    // server: the open query of each server is indexed by its address.
    auto [at, fresh] = dns_open.try_emplace(key.remote, key);
    if (fresh)
        return;
    udp_con* c = udp.record(at->second);
    // The index moves to the new query even if the old record is already gone, which is when the
    // lookup above gives null.
    at->second = key;
    if (!c)
        return;
    if (!(c->flags & xcb_ended)) {
        c->flags |= xcb_ended | xcb_changed;
        if (stats.udp_active_sessions)
            --stats.udp_active_sessions;
    }
}

void ts_analyze::udp_cons_expire(uint64_t now_ms)
{
    const analysis_vars& v = the_analysis_vars();
    uint64_t active = 0;
    for (auto it = udp.begin(); it != udp.end();) {
        udp_con* c = it->second;
        // Signed, so a passed deadline is negative: with expiry at 50000, a sweep at 55000 gives
        // -5000 and marks the flow ended, and one at 60000 gives -10000 and removes it.
        const int64_t d = int64_t(c->expiry_ms - now_ms);
        if (d <= -10000) {
            if (c->remote_port == 53)
                dns_forget(it->first);
            // The DNS index needs the key, so it is cleaned before this erase; the record is
            // released after it and survives while others hold references.
            it = udp.erase(it);
            udp_con_release(c);
            continue;
        }
        if (!(c->flags & xcb_ended)) {
            if (d <= 0) {
                c->flags |= xcb_ended | xcb_changed;
            } else {
                ++active;
                // Flows younger than ten seconds get further program lookups here, even without
                // new traffic.
                if (c->program == 0 && now_ms - c->created_ms < 10000 && !is_all_zero(c->local) &&
                    port_is_own_address(status, c->local))
                    con_program_update(*c);
            }
        }
        ++it;
    }
    stats.udp_active_sessions = active;
    dns_open.shrink_if_sparse();
    // With a maximum of 1000 this is 750, so a table hovering at its limit does not repeat the
    // message.
    if (udp.size() <= (v.max_udp_cons / 4) * 3)
        udp_exhausted = false;
}

void ts_analyze::dns_forget(const con_key& key)
{
    auto it = dns_open.find(key.remote);
    // The entry may already belong to a newer query to the same server, which must stay indexed.
    if (it != dns_open.end() && it->second == key)
        dns_open.erase(it);
}

void ts_analyze::rtp_sources_timeout()
{
    if (stopping)
        return;
    const analysis_vars& v = the_analysis_vars();
    const uint32_t now = uint32_t(global_driver_clock.milliseconds.load());
    for (auto it = rtp.sources.begin(); it != rtp.sources.end();) {
        const rtp_source& s = it->second;
        const uint32_t idle = now - s.last_time;
        const uint64_t span = std::max<uint64_t>(s.last_time - s.first_time, 1);
        // A twentieth of the source's bytes per millisecond, the 5% share RTP allots to RTCP.
        // 800000 bytes in 10000 ms give 80, so r is 4; RTCP packets averaging 100 bytes then give
        // an interval of 25 ms, and the ten-second minimum decides.
        const uint64_t r = (s.bytes / span) / 20;
        const uint64_t interval = (s.rtcp_bytes / std::max<uint64_t>(s.rtcp_packets, 1)) / std::max<uint64_t>(r, 1);
        if (idle > 10000 && idle > 5 * interval) {
            if (v.rtp_trace)
                cl::trace_write(analysis_trace(), cl::format("RTP: Source %x timeout\n", it->first));
            it = rtp.sources.erase(it);
        } else {
            ++it;
        }
    }
    if ((rtp.sources.empty() && rtp_timer_armed) || (status && !status->is_port_open)) {
        rtp_timer_armed = false;
        cl::cancel_timer(&rtp_timer, false);
        stats.rtp_sources = 0;
        if (v.rtp_trace)
            cl::trace_write(analysis_trace(), "RTP: Source timer stopped\n");
    } else {
        stats.rtp_sources = rtp.sources.size();
    }
}
