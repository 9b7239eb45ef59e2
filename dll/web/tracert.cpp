// tracert.cpp: the traceroute engine. Restarts are serialised; a destination
// that is no address is answered with an error and starts no probes; a wait
// that fails (no raw socket) pauses before the next round.
#include "dll/web/tracert.h"

#include <cstring>
#include <memory>

#include "common/address/address_parse.h"
#include "common/format/format.h"
#include "common/http_server/wfirewall_vista.h"
#include "common/net/best_route.h"
#include "common/packet/checksum.h"
#include "common/trace/tracer.h"
#include "dll/web/driver_link.h"
#include "platform/net/winsock.h"
#include "platform/win32/sync/time.h"

namespace web {

namespace {

// Traces the route to an address with UDP probes of rising hop limit and reports each hop's
// round-trip times as JSON. A request either resumes the running trace or stops the worker thread,
// rebuilds socket, addresses and hop table, and starts it again. The worker sends the probes,
// matches ICMP errors to hops by the id each probe carries, and expires unanswered ones. Worker
// and requests share the hop table under one mutex, while a second one serialises restarts. The
// single engine is created and destroyed by the functions at the end, and requests reach it
// through them.
constexpr uint32_t all_profiles = 7;
constexpr uint64_t probe_spacing = 100000;   // µs between two probes of the engine
constexpr uint32_t wait_round = 10;           // ms
constexpr uint32_t error_pause = 1000;        // ms after a failed wait
constexpr std::size_t max_samples = 99;
const uint8_t payload[8] = {0, 1, 2, 3, 4, 5, 6, 7};

std::mutex engine_lock;
std::unique_ptr<upd_tracert> engine;

// Stores in network byte order whatever the host's order is: 36 becomes the bytes 00 24.
void put16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

void put32(uint8_t* p, uint32_t v)
{
    put16(p, uint16_t(v >> 16));
    put16(p + 2, uint16_t(v));
}

// Four decimal parts 0..255, nothing else.
bool parse_ipv4_strict(const std::string& text, cl::dual_ip_adr& out)
{
    uint8_t bytes[4];
    std::size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        if (part && (at >= text.size() || text[at++] != '.')) return false;
        uint32_t v = 0;
        std::size_t digits = 0;
        // Stopping at four digits keeps v at 9999 or less, so it can't overflow. A fifth digit
        // then fails the test for a dot or for the end of the text. Leading zeros are read as
        // decimal, so 010 is 10.
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 4) {
            v = v * 10 + uint32_t(text[at++] - '0');
            ++digits;
        }
        if (!digits || v > 255) return false;
        bytes[part] = uint8_t(v);
    }
    if (at != text.size()) return false;
    out = {};
    out.b[10] = out.b[11] = 0xff;
    std::memcpy(out.b.data() + 12, bytes, 4);
    return true;
}

bool parse_destination(const std::string& text, cl::dual_ip_adr& out)
{
    if (parse_ipv4_strict(text, out)) return true;
    // Host names with other characters stop here, before the general parser sees them.
    if (text.empty() || text.find_first_not_of("0123456789abcdefABCDEF:.[]") != std::string::npos) return false;
    out = cl::dual_ip_from_string(text);
    return out != cl::dual_ip_adr{};   // all zero: it did not parse
}

// The UDP header and payload of a probe, its checksum over the pseudo header.
void fill_udp(uint8_t* udp, const uint8_t* pseudo, std::size_t pseudo_length)
{
    put16(udp, tracert_probe_port);
    put16(udp + 2, tracert_probe_port);
    put16(udp + 4, 16);
    std::memcpy(udp + 8, payload, 8);
    uint16_t sum = cl::inet_checksum(cl::inet_checksum_add(0, pseudo, pseudo_length), udp, 16);
    if (sum == 0) sum = 0xffff;   // 0 means "no checksum" in UDP
    std::memcpy(udp + 6, &sum, 2);
}

}  // namespace

uint64_t tracert_now_us()
{
    int64_t t = 0, f = 1;
    win::query_performance_counter(&t);
    win::query_performance_frequency(&f);
    if (f <= 0) f = 1;
    // Whole seconds and the rest are scaled apart because t * 1000000 would overflow 64 bits after
    // about three weeks at 10 MHz. With f = 10000000 and t = 25000000 this gives 2000000 + 500000.
    return uint64_t(t / f) * 1000000 + uint64_t(t % f) * 1000000 / uint64_t(f);
}

upd_tracert::upd_tracert()
{
    cl::winsock_init();
    cl::wfirewall_vista firewall;
    if (firewall.init(all_profiles) && firewall.is_enabled() && !firewall.get_rule(icmpv6_rule_name))
        firewall.add_rule(icmpv6_rule_name, [](cl::wfirewall_vista::rule& r) {
            r.direction = com::net_fw_rule_dir_in;
            r.action = com::net_fw_action_allow;
            r.enabled = true;
            r.protocol = 58;   // ICMPv6: destination unreachable, time exceeded, parameter problem
            r.icmp_types_and_codes = u"1:*,3:*,4:*";
        });
}

upd_tracert::~upd_tracert()
{
    // The worker uses the socket, so it has to be joined before the socket closes.
    stop_thread();
    cl::wfirewall_vista firewall;
    if (firewall.init(all_profiles) && firewall.is_enabled()) firewall.remove_rule_by_name(icmpv6_rule_name);
    socket.close();
    cl::winsock_cleanup();
}

// Joins the worker, and does nothing if none runs. The caller must not hold lock: the worker takes
// it in each round and the join would never return.
void upd_tracert::stop_thread()
{
    if (!worker.joinable()) return;
    {
        // Setting stop under pause_lock keeps the worker from testing it, missing the notify and
        // then sleeping out the whole error pause.
        std::lock_guard<std::mutex> guard(pause_lock);
        stop = true;
    }
    pause_wake.notify_all();
    worker.join();
}

void upd_tracert::set_addresses(const cl::dual_ip_adr& to, const cl::dual_ip_adr& from)
{
    destination_address = to;
    source_address = from;
}

std::string upd_tracert::request(const std::string& dest, uint32_t timeout_ms, bool reset)
{
    // Atomic, because a running worker reads it; a new value applies to probes already under way.
    // 1500 ms becomes 1500000 µs.
    timeout = uint64_t(timeout_ms) * 1000;
    // Two requests that restart at once would both stop and start the
    // thread; one restart runs at a time.
    std::lock_guard<std::mutex> restart(restart_lock);
    // A hop pauses after three answers, so repeated requests are what keep a trace going. Finished
    // hops stay finished until a restart. The inner scope releases lock before ping_json takes it
    // again, as the mutex is not recursive.
    if (tracing && dest == destination && !reset) {
        {
            std::lock_guard<std::mutex> guard(lock);
            for (tracert_hop& h : hops)
                if (h.state == 2) h.state = 0;
        }
        return ping_json();
    }
    cl::trace_write(&cl::msg_tracer, "tracert for " + dest + "\n");
    stop_thread();
    // Cleared before the address is parsed, so that repeating an invalid destination gives the
    // error again and not an empty table.
    tracing = false;
    destination = dest;
    {
        std::lock_guard<std::mutex> guard(lock);
        hops.clear();
    }
    cl::dual_ip_adr address;
    if (!parse_destination(dest, address)) return "{\"error\":\"invalid ping destination\"}";
    destination_address = address;
    const bool v4 = address.is_ipv4();
    socket.close();
    // Linux gives ICMP errors only to raw sockets of the ICMP protocol of the
    // family; with the header included they send any IP packet.
    if (socket.create(v4 ? winsock::af_inet : winsock::af_inet6, winsock::sock_raw,
                      uint8_t(v4 ? winsock::ipproto_icmp : winsock::ipproto_icmpv6))) {
        socket.set_broadcast(true);
        socket.set_header_included(true);
        readable.reset();
        socket.event_select(readable, winsock::fd_read);
    }
    source_address = {};
    if (v4) {
        uint32_t to = 0;
        std::memcpy(&to, address.b.data() + 12, 4);
        const uint32_t from = route_next_hop(to);
        source_address.b[10] = source_address.b[11] = 0xff;
        std::memcpy(source_address.b.data() + 12, &from, 4);
    } else {
        cl::ipv6_adr to;
        std::memcpy(to.b.data(), address.b.data(), 16);
        const cl::ipv6_adr from = cl::best_source_address(to);
        std::memcpy(source_address.b.data(), from.b.data(), 16);
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        // A hop's index is its ttl - 1 and its probe id is index + 1; interpret relies on this to
        // find the hop from an answer.
        for (uint32_t ttl = 1; ttl <= tracert_hop_count; ++ttl) {
            tracert_hop h;
            h.ttl = ttl;
            hops.push_back(std::move(h));
        }
        next_hop = 0;
    }
    // Must follow the join and precede the new thread, which would otherwise leave its loop at
    // once.
    stop = false;
    tracing = true;
    worker = std::thread([this] { thread_main(); });
    return ping_json();
}

// Takes lock itself, so no caller may hold it. ticks comes from the same clock as last_send, which
// makes the two comparable. A hop without samples reports 0 for last_rtt and avg, which also
// avoids dividing by zero.
std::string upd_tracert::ping_json()
{
    const uint64_t now = tracert_now_us();
    std::string out = "{\"ticks\":" + std::to_string(now) + ",\"ping\":[\n";
    std::lock_guard<std::mutex> guard(lock);
    for (std::size_t i = 0; i < hops.size(); ++i) {
        const tracert_hop& h = hops[i];
        if (i) out += ',';
        const uint64_t cnt = h.samples.size();
        out += cl::format("{\"ttl\":%?,\"last_send\":%?,\"last_rtt\":%?,\"cnt\":%?,\"avg\":%?,\"min\":%?,\"max\":%?,"
                          "\"state\":%?}",
                          h.ttl, h.last_send, cnt ? h.samples.back() : 0, cnt, cnt ? h.sum / cnt : 0, h.min, h.max,
                          h.state);
    }
    return out + "\n]}";
}

// Undoes probe_bytes: the ICMP error quotes the probe's header, whose id minus 1 is the hop index.
// An id of 5 gives index 4, and an id of 0 gives -1, the same as a rejected packet. final turns
// false only for time exceeded, sent by a router on the way.
int32_t upd_tracert::interpret(std::size_t len, bool& final)
{
    final = true;
    const uint8_t* b = received;
    if (len > sizeof received) return -1;
    if (destination_address.is_ipv4()) {
        // An IPv4 raw socket delivers the IP header too: 28 is the shortest header, 20 bytes, plus
        // 8 of ICMP.
        if (len < 28 || (b[0] >> 4) != 4) return -1;
        const std::size_t h = std::size_t(b[0] & 0x0f) * 4;
        const std::size_t total = std::size_t(b[2]) << 8 | b[3];
        const std::size_t offset = (std::size_t(b[6] & 0x1f) << 8 | b[7]) * 8;
        if (h < 20 || total < h || offset + total > 65535 || total > len || b[9] != 1) return -1;
        // The quoted IP header must be there in full before its bytes are read below.
        if (total < h + 8 + 20) return -1;
        const uint8_t* quoted = b + h + 8;
        if (((quoted[6] & 0x1f) << 8 | quoted[7]) != 0) return -1;
        if (b[h] == 11) final = false;
        return int32_t(quoted[4] << 8 | quoted[5]) - 1;
    }
    // ICMPv6 arrives without its IPv6 header, so the type is byte 0; types from 128 up are
    // informational, not errors.
    if (len < 8 || b[0] >= 128) return -1;
    if (len < 8 + 40 + 8) return -1;
    // Accepts only a quote shaped like our probe: a fragment header (44) after the IPv6 header,
    // then UDP (17), with offset and flags zero.
    if (b[8 + 6] != 44 || b[48] != 17 || (b[50] << 8 | b[51]) != 0) return -1;
    if (b[0] == 3) final = false;
    return int32_t(uint32_t(b[52]) << 24 | uint32_t(b[53]) << 16 | uint32_t(b[54]) << 8 | b[55]) - 1;
}

// Reads hops without locking, since the worker calls it through send_probe with lock held.
std::vector<uint8_t> upd_tracert::probe_bytes(std::size_t hop)
{
    const uint32_t ttl = hop < hops.size() ? hops[hop].ttl : uint32_t(hop + 1);
    const uint32_t id = uint32_t(hop + 1);
    std::memset(sent, 0, sizeof sent);
    uint8_t* p = sent;
    if (destination_address.is_ipv4()) {
        p[0] = 0x45;
        // 20 bytes of IP header, 8 of UDP and 8 of payload.
        put16(p + 2, 36);
        put16(p + 4, uint16_t(id));
        p[8] = uint8_t(ttl);
        p[9] = 17;
        std::memcpy(p + 12, source_address.b.data() + 12, 4);
        std::memcpy(p + 16, destination_address.b.data() + 12, 4);
        uint8_t pseudo[12] = {};
        std::memcpy(pseudo, p + 12, 8);
        pseudo[9] = 17;
        put16(pseudo + 10, 16);
        fill_udp(p + 20, pseudo, sizeof pseudo);
        return std::vector<uint8_t>(p, p + 36);
    }
    p[0] = 0x60;
    put16(p + 4, 8 + 16);
    // IPv6 has no id field of its own, so a fragment header for an unfragmented packet carries the
    // id.
    p[6] = 44;
    p[7] = uint8_t(ttl);
    std::memcpy(p + 8, source_address.b.data(), 16);
    std::memcpy(p + 24, destination_address.b.data(), 16);
    p[40] = 17;
    put32(p + 44, id);
    uint8_t pseudo[40] = {};
    std::memcpy(pseudo, p + 8, 32);
    put32(pseudo + 32, 16);
    // The pseudo header names UDP, not the fragment header that comes first in the packet.
    pseudo[39] = 17;
    fill_udp(p + 48, pseudo, sizeof pseudo);
    return std::vector<uint8_t>(p, p + 64);
}

void upd_tracert::send_probe(std::size_t hop)
{
    const std::vector<uint8_t> probe = probe_bytes(hop);
    socket.send_to(probe.data(), int(probe.size()), destination_address, tracert_probe_port, 0);
}

// Needs lock held. Counts only for an awaited hop, so a duplicate or an answer after the timeout
// changes nothing. A final answer ends the hop without adding a sample.
void upd_tracert::record_answer(std::size_t index, bool final, uint64_t now)
{
    tracert_hop& h = hops[index];
    if (h.state != 1) return;
    if (final) {
        h.state = 3;
        return;
    }
    if (h.samples.size() >= max_samples) {
        // Keeps sum equal to the total of the stored samples, which avg divides; min and max still
        // cover every sample since the restart.
        h.sum -= h.samples.front();
        h.samples.pop_front();
    }
    const uint64_t rtt = now - h.last_send;
    h.sum += rtt;
    h.samples.push_back(rtt);
    h.min = std::min(h.min, rtt);
    h.max = std::max(h.max, rtt);
    h.timeouts = 0;
    if (++h.answers >= 3) {
        h.answers = 0;
        h.state = 2;
    } else {
        h.state = 0;
    }
}

void upd_tracert::thread_main()
{
    cl::trace_write(&cl::msg_tracer, "tracert thread started\n");
    last_probe = tracert_now_us();
    while (!stop) {
        if (socket.handle == winsock::invalid_socket) {
            cl::trace_write(&cl::msg_tracer, cl::format("select error %?\n", socket.last_error));
            // Without a socket every round would fail at once: wait before
            // the next one instead of spinning.
            std::unique_lock<std::mutex> guard(pause_lock);
            pause_wake.wait_for(guard, std::chrono::milliseconds(error_pause), [this] { return stop.load(); });
            continue;
        }
        if (readable.wait_ms(wait_round)) {
            // Reset before draining, so that a packet arriving meanwhile signals the event again.
            readable.reset();
            for (;;) {
                const int n = socket.recv(received, int(sizeof received), 0);
                if (n <= 0) break;
                bool final = true;
                const int32_t index = interpret(std::size_t(n), final);
                const uint64_t now = tracert_now_us();
                std::lock_guard<std::mutex> guard(lock);
                if (index >= 0 && std::size_t(index) < hops.size()) record_answer(std::size_t(index), final, now);
            }
        }
        const uint64_t now = tracert_now_us();
        std::lock_guard<std::mutex> guard(lock);
        for (tracert_hop& h : hops) {
            if (h.state != 1 || h.last_send == 0 || now - h.last_send <= timeout) continue;
            // Three timeouts in a row finish the hop; a recorded sample sets the count back to 0.
            h.state = ++h.timeouts >= 3 ? 3 : 0;
        }
        if (now - last_probe >= probe_spacing && !hops.empty()) {
            // Sends at most one probe per spacing, to the first ready hop from next_hop on,
            // wrapping from index 29 to 0. If none is ready, last_probe stays, and the next hop to
            // become ready need not wait.
            for (std::size_t step = 0; step < hops.size(); ++step) {
                const std::size_t i = (next_hop + step) % hops.size();
                if (hops[i].state != 0) continue;
                hops[i].state = 1;
                hops[i].last_send = now;
                last_probe = now;
                // The result of the send is not looked at: a probe that never left simply times
                // out.
                send_probe(i);
                next_hop = (i + 1) % hops.size();
                break;
            }
        }
    }
    cl::trace_write(&cl::msg_tracer, "tracert thread stopped\n");
}

void create_tracert()
{
    std::lock_guard<std::mutex> guard(engine_lock);
    if (!engine) engine = std::make_unique<upd_tracert>();
}

void destroy_tracert()
{
    // Declared outside the block so that the engine's destructor, which joins the worker, runs
    // after engine_lock is released.
    std::unique_ptr<upd_tracert> gone;
    {
        std::lock_guard<std::mutex> guard(engine_lock);
        gone = std::move(engine);
    }
}

std::string tracert_request(const std::string& destination, uint32_t timeout_ms, bool reset)
{
    // The engine lives from the server's start to its stop, when no request
    // runs any more.
    upd_tracert* e;
    {
        std::lock_guard<std::mutex> guard(engine_lock);
        e = engine.get();
    }
    if (!e) return "{\"error\":\"ping engine not running\"}";
    return e->request(destination, timeout_ms, reset);
}

}  // namespace web
