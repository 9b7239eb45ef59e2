// sim_path.cpp: the simulated path's routers and far end: which frames they
// answer and how (time exceeded, echo reply, port unreachable, RFC 792), and
// the thread that hands the answers back to the adapter when they are due.
#include "platform/ndis/sim_path.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/ndis/adapter.h"
#include "platform/nt/clock.h"

namespace ndis {

namespace {

constexpr uint8_t proto_icmp = 1, proto_udp = 17;
constexpr uint8_t icmp_echo_reply = 0, icmp_unreachable = 3, icmp_echo_request = 8, icmp_time_exceeded = 11;

uint16_t checksum(const uint8_t* p, size_t n)
{
    uint32_t s = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        s += uint32_t(p[i] << 8 | p[i + 1]);
    if (n & 1)
        s += uint32_t(p[n - 1] << 8);
    while (s >> 16)
        s = (s & 0xFFFF) + (s >> 16);
    return uint16_t(~s);
}

void put16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

// An IPv4 frame from `from` back to the sender of `sent` (Ethernet addresses
// swapped) carrying the ICMP message given; its TTL tells how far it came.
frame icmp_frame(const frame& sent, const ipv4_address& from, uint32_t distance, const std::vector<uint8_t>& icmp)
{
    frame f(14 + 20 + icmp.size());
    std::memcpy(f.data(), sent.data() + 6, 6);
    std::memcpy(f.data() + 6, sent.data(), 6);
    f[12] = 0x08;
    f[13] = 0x00;
    uint8_t* ip = f.data() + 14;
    ip[0] = 0x45;
    put16(ip + 2, uint16_t(20 + icmp.size()));
    ip[8] = uint8_t(65 - std::min<uint32_t>(distance, 64));
    ip[9] = proto_icmp;
    std::memcpy(ip + 12, from.data(), 4);
    std::memcpy(ip + 16, sent.data() + 14 + 12, 4);
    put16(ip + 10, checksum(ip, 20));
    uint8_t* m = ip + 20;
    std::memcpy(m, icmp.data(), icmp.size());
    m[2] = m[3] = 0;
    put16(m + 2, checksum(m, icmp.size()));
    return f;
}

// An ICMP error quoting the sent packet's IP header and the first eight
// bytes of its data.
std::vector<uint8_t> icmp_error(uint8_t type, uint8_t code, const uint8_t* ip, uint32_t header, uint32_t total)
{
    const uint32_t quoted = header + std::min<uint32_t>(8, total - header);
    std::vector<uint8_t> m(8 + quoted, 0);
    m[0] = type;
    m[1] = code;
    std::memcpy(m.data() + 8, ip, quoted);
    return m;
}

}  // namespace

bool sim_path_answer(const sim_path_config& path, const frame& sent, path_answer& answer)
{
    if (sent.size() < 14 + 20 || sent[12] != 0x08 || sent[13] != 0x00)
        return false;
    const uint8_t* ip = sent.data() + 14;
    const uint32_t header = uint32_t(ip[0] & 0x0F) * 4;
    const uint32_t total = uint32_t(ip[2] << 8 | ip[3]);
    if (ip[0] >> 4 != 4 || header < 20 || total < header || total > sent.size() - 14)
        return false;
    if ((ip[6] & 0x1F) != 0 || ip[7] != 0)   // a later fragment: no transport header to quote
        return false;
    ipv4_address destination;
    std::memcpy(destination.data(), ip + 16, 4);
    const uint32_t hops = uint32_t(path.routers.size());
    uint32_t position = 0;
    for (uint32_t i = 0; i < hops && !position; ++i)
        if (path.routers[i] == destination)
            position = i + 1;
    if (!position && destination == path.far_end && path.far_end != ipv4_address{})
        position = hops + 1;
    const uint8_t ttl = ip[8], protocol = ip[9];
    if (!position || ttl == 0)
        return false;
    const uint8_t* data = ip + header;
    const uint32_t data_length = total - header;
    // No error answers an ICMP error (RFC 1122 3.2.2).
    const bool echo_request = protocol == proto_icmp && data_length >= 8 && data[0] == icmp_echo_request && data[1] == 0;
    if (protocol == proto_icmp && !echo_request)
        return false;
    if (ttl < position) {
        answer.distance = ttl;
        answer.bytes = icmp_frame(sent, path.routers[ttl - 1], ttl,
                                  icmp_error(icmp_time_exceeded, 0, ip, header, total));
        return true;
    }
    answer.distance = position;
    if (echo_request) {
        std::vector<uint8_t> reply(data, data + data_length);
        reply[0] = icmp_echo_reply;
        answer.bytes = icmp_frame(sent, destination, position, reply);
        return true;
    }
    if (protocol == proto_udp) {
        answer.bytes = icmp_frame(sent, destination, position, icmp_error(icmp_unreachable, 3, ip, header, total));
        return true;
    }
    return false;
}

sim_path::sim_path(sim_path_config config)
    : path(std::move(config)), out_loss(path.loss_out_ppm, path.loss_seed),
      in_loss(path.loss_in_ppm, ~path.loss_seed)
{
    nt::initialize_event(&wake, nt::event_type::synchronization, false);
}

sim_path::~sim_path() { stop(); }

void sim_path::offer(const frame& sent)
{
    {
        std::lock_guard<std::mutex> g(lock);
        if (out_loss.lose())
            return;
    }
    path_answer a;
    if (!sim_path_answer(path, sent, a))
        return;
    const uint32_t legs = uint32_t(path.routers.size()) + 1;
    queue_due(std::move(a.bytes), uint64_t(path.delay_ms) * nt::units_per_ms * a.distance / legs);
}

bool sim_path::arrive(frame sent_by_far_end)
{
    return queue_due(std::move(sent_by_far_end), uint64_t(path.delay_ms) * nt::units_per_ms / 2);
}

bool sim_path::queue_due(frame bytes, uint64_t delay)
{
    const uint64_t due = nt::interrupt_time() + delay;
    {
        std::lock_guard<std::mutex> g(lock);
        if (stopping || !target || queue.size() >= max_waiting)
            return false;
        if (in_loss.lose())
            return true;
        auto at = std::upper_bound(queue.begin(), queue.end(), due,
                                   [](uint64_t d, const waiting& w) { return d < w.due; });
        queue.insert(at, waiting{due, std::move(bytes)});
        queued_count.fetch_add(1);
    }
    nt::set_event(&wake);
    return true;
}

void sim_path::start(adapter& a)
{
    std::lock_guard<std::mutex> g(lock);
    if (worker.joinable())
        return;
    target = &a;
    stopping = false;
    worker = std::thread([this] { run(); });
}

void sim_path::stop()
{
    {
        std::lock_guard<std::mutex> g(lock);
        if (!worker.joinable())
            return;
        stopping = true;
    }
    nt::set_event(&wake);
    worker.join();
    std::lock_guard<std::mutex> g(lock);
    queue.clear();
    target = nullptr;
}

void sim_path::run()
{
    for (;;) {
        std::vector<frame> due;
        uint64_t next_due = 0;   // interrupt time; 0: wait until woken
        {
            std::lock_guard<std::mutex> g(lock);
            if (stopping)
                return;
            const uint64_t now = nt::interrupt_time();
            while (!queue.empty() && queue.front().due <= now) {
                due.push_back(std::move(queue.front().bytes));
                queue.pop_front();
            }
            if (!queue.empty())
                next_due = queue.front().due;
        }
        for (const frame& f : due) {
            target->wire_receive({{f}});
            delivered_count.fetch_add(1);
        }
        if (!due.empty())
            continue;
        // An absolute deadline: a clock that moves on before the wait starts
        // does not push the answer later. System time is read first, so
        // that a move between the two readings can only make it earlier.
        const int64_t system = nt::system_time();
        const int64_t absolute = system - int64_t(nt::interrupt_time()) + int64_t(next_due);
        nt::wait_for_single_object(&wake, next_due ? &absolute : nullptr);
    }
}

}  // namespace ndis
