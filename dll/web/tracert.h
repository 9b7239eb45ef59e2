// tracert.h: the traceroute and ping engine behind /stats/ping: UDP probes
// with hop limits 1 to 30 through a raw socket, the ICMP and ICMPv6 errors
// they draw, and per hop the round-trip times of its last answers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/address/address.h"
#include "common/net/net_socket.h"
#include "common/sync/event.h"

namespace web {

struct tracert_hop {
    uint64_t last_send = 0;     // µs of the last probe; 0 before the first
    std::deque<uint64_t> samples;   // µs, oldest first, at most 99
    uint64_t sum = 0;
    uint64_t min = UINT64_MAX;
    uint64_t max = 0;
    uint32_t timeouts = 0;      // in a row
    uint32_t answers = 0;       // since the last pause
    uint32_t state = 0;         // 0 ready, 1 awaited, 2 paused, 3 finished
    uint32_t ttl = 0;
};

inline constexpr uint32_t tracert_hop_count = 30;
inline constexpr uint16_t tracert_probe_port = 7;
inline const char16_t* const icmpv6_rule_name = u"Korvalune ICMPv6 responses";

class upd_tracert {
public:
    upd_tracert();
    ~upd_tracert();
    upd_tracert(const upd_tracert&) = delete;
    upd_tracert& operator=(const upd_tracert&) = delete;

    // Starts or continues a trace; the hop table as JSON, or an error object
    // for a destination that is no address.
    std::string request(const std::string& destination, uint32_t timeout_ms, bool reset);
    std::string ping_json();
    // The hop index of an answer in the receive buffer, or -1.
    int32_t interpret(std::size_t length, bool& final);
    void send_probe(std::size_t hop);

    // For tests: the probe of a hop as it would be sent, and room for an
    // answer to interpret.
    std::vector<uint8_t> probe_bytes(std::size_t hop);
    uint8_t* receive_buffer() { return received; }
    void set_addresses(const cl::dual_ip_adr& destination, const cl::dual_ip_adr& source);

private:
    void thread_main();
    void stop_thread();
    void record_answer(std::size_t hop, bool final, uint64_t now);

    std::mutex restart_lock;   // one restart at a time; taken before lock
    std::mutex lock;           // guards hops
    std::vector<tracert_hop> hops;
    std::string destination;
    bool tracing = false;
    cl::dual_ip_adr destination_address{}, source_address{};
    std::atomic<uint64_t> timeout{1500000};   // µs
    cl::net_socket socket;
    cl::event readable;
    uint8_t received[2048] = {};
    uint8_t sent[64] = {};
    std::thread worker;
    std::atomic<bool> stop{false};
    std::mutex pause_lock;
    std::condition_variable pause_wake;
    std::size_t next_hop = 0;   // round-robin position
    uint64_t last_probe = 0;
};

void create_tracert();
void destroy_tracert();
// The process's engine; "/stats/ping" answers with it.
std::string tracert_request(const std::string& destination, uint32_t timeout_ms, bool reset);

// Microseconds of the high-resolution clock.
uint64_t tracert_now_us();

}  // namespace web
