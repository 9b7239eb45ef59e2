// ping_executive.h: the user-mode side of the driver's test pings: the
// reader of the shared queue "ping_q", the ICMP echo requests from a given
// local address, the UDP pingers, the neighbour search and the LAN peer
// socket, all run as jobs of the "fast" timer.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/address/address.h"
#include "common/net/net_socket.h"
#include "common/sync/event.h"
#include "common/timer/base_timer.h"
#include "dll/service/driver_link.h"
#include "dll/service/icmp_answer.h"
#include "dll/service/ping_record.h"

namespace velkond {

class ping_executive;

// A connected UDP socket of one family that sends the empty UDP pings to
// port 36653; the driver knows its datagrams by the local port.
class udp_ping {
public:
    udp_ping();
    ~udp_ping();
    udp_ping(const udp_ping&) = delete;
    udp_ping& operator=(const udp_ping&) = delete;

    // 0, or -1 when the socket could not be set up (state stays 0).
    int open(bool v6);
    bool connect(const cl::dual_ip_adr& destination, uint16_t port);
    void receive();
    // Cancels the receive job (waiting for a running call) and closes.
    void shut();

    cl::net_socket socket;
    cl::timer_handle receive_job{nullptr};
    cl::event event;
    std::vector<uint8_t> buffer;
    uint16_t state = 0;   // 0 no socket, 1 open, else the local port once connected
};

// The search for networks on the way to a set of targets: falling TTLs,
// six passes, a match when an answer comes from one of the networks.
class nm_search {
public:
    nm_search(const nm_request& request, ping_executive& executive);
    ~nm_search();
    nm_search(const nm_search&) = delete;
    nm_search& operator=(const nm_search&) = delete;

    void schedule(uint64_t period_ms);
    void step();
    void finish();
    // An answer to one of this process's echo requests: a match ends the search.
    void answer(const icmp_answer& a);
    bool finished() const { return done.load() != 0; }
    bool matched_answer() const { return matched; }

private:
    std::vector<nm_network> networks;
    std::vector<uint32_t> targets;
    cl::timer_handle step_job{nullptr};
    uint32_t local = 0;
    std::atomic<uint32_t> done{0};
    ping_executive& executive;
    int32_t pass = 0;
    int32_t target_index = -1;
    uint8_t hops = 0;
    uint8_t remaining = 0;
    bool matched = false;
    bool running = true;
};

class ping_executive {
public:
    ping_executive();
    ~ping_executive();
    ping_executive(const ping_executive&) = delete;
    ping_executive& operator=(const ping_executive&) = delete;

    void start();
    void read_queue();
    void send_icmp(const cl::dual_ip_adr& source, const cl::dual_ip_adr& destination, uint8_t ttl,
                   uint32_t payload_size);
    void receive_icmp();
    void receive_net_talk();
    // One record of the queue, whole; by kind.
    void dispatch(const ping_header& h, const std::vector<uint8_t>& record);

    // The 2-byte value of a data call ("ping_register", "udp_register", ...).
    void send_u16(std::string_view name, uint16_t value);
    bool is_attached() const { return attached.load(); }
    uint16_t id() const { return identifier; }

    driver_event result_event;    // "event4": the neighbour search's result
    cl::timer_handle net_talk_job{nullptr};
    cl::net_socket net_talk_socket;
    cl::event net_talk_event;
    std::vector<uint8_t> net_talk_buffer;

private:
    friend class nm_search;
    void empty_queue();
    void udp_ping_request(const ping_header& h);

    std::mutex queue_lock;
    sh_queue_reader reader;
    std::atomic<bool> attached{false};
    driver_event ping_event;
    cl::event icmp_event;
    std::mutex raw_lock;
    cl::net_socket raw;
    std::array<uint8_t, 2028> echo_v4{}, echo_v6{};
    std::vector<uint8_t> icmp_buffer;
    std::unique_ptr<nm_search> search;
    cl::dual_ip_adr last_source;
    uint16_t identifier = 0;
    uint16_t sequence_empty = 0, sequence_payload = 0;
    std::atomic<bool> started{false};
    udp_ping pinger_v4, pinger_v6;
    cl::timer_handle queue_job{nullptr}, icmp_job{nullptr};
};

// The LAN peer port the socket was opened for (0: none yet).
extern uint16_t net_talk_port;
void net_talk_open(ping_executive& executive, uint16_t port);
void net_talk_send(ping_executive& executive, const ping_header& h, const std::vector<uint8_t>& record);

// The service's one executive: built and started once the driver is open,
// destroyed when the notifications stop.
void start_ping_executive();
void stop_ping_executive();
ping_executive* current_ping_executive();
// The service's Winsock start (version 2.1 asked), traced with the version
// in use and the highest one there; each service stop cleans up once.
void winsock_startup();

}  // namespace velkond
