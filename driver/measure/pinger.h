// pinger.h: a port's pingers: the family of test-ping senders (ICMP and UDP,
// IPv4 and IPv6, sent by the driver or asked of the service; one per TTL),
// the meta_pinger that counts, scores and switches them, boots the hop
// search and runs the burst calibration.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/address/address.h"
#include "common/timer/base_timer.h"
#include "driver/common/runtime.h"
#include "driver/measure/ping_variance.h"

namespace cl {
class tracer;
class transfer_block;
}
struct chain_parts;
struct ping_sig;
struct stat_info;
struct ts_info;
class stat_keeper;
class meta_pinger;
class kernel_burst;

inline constexpr int pinger_kinds = 8;
inline constexpr int pinger_ttls = 25;
inline constexpr uint8_t none_kind = 8;

// Pinger events: counters and window updates.
enum pinger_event_id : int { ev_requested = 0, ev_sent = 1, ev_sent_used = 2, ev_rcvd = 3, ev_rcvd_used = 4 };

// What the pinger needs of its port beyond the chain's parts: test packets
// built from the port's addresses and sent from the chain's top, commands
// posted to the serializer, the port's router flag and connect state.
class pinger_port {
public:
    virtual ~pinger_port() = default;
    virtual cl::transfer_block* build_packet(const cl::dual_ip_adr& source, const cl::dual_ip_adr& destination,
                                             uint8_t protocol, uint8_t hop_limit, uint32_t payload_length,
                                             uint8_t** payload) = 0;
    // False when the chain has no top layer to send from (the packet is freed).
    virtual bool send_from_head(cl::transfer_block* pkt) = 0;
    // A job on the port's serializer; nothing while the chain stops.
    virtual void post(void (*job)(void*, uintptr_t), void* data) = 0;
    // A text command on the serializer, its reply discarded.
    virtual void post_command(const std::u16string& text) = 0;
    virtual bool router_flag() const { return false; }
    virtual uint32_t port_number() const = 0;
    virtual bool connected() const = 0;
};

// A sent-and-received pair of one window, in hundredths of a ping.
struct ping_window {
    uint64_t sent = 0;
    uint64_t rcvd = 0;
};
enum window_id : int { win_total = 0, win_middle = 1, win_recent = 2, win_very_recent = 3 };

class one_ping_base {
public:
    one_ping_base(meta_pinger* owner, uint8_t ttl, uint8_t kind, uint16_t bias, uint8_t flags);
    virtual ~one_ping_base() = default;

    // A ping to an address with a TTL and payload; the packet built in the
    // driver, or null.
    virtual cl::transfer_block* ping_to(const cl::dual_ip_adr& address, uint8_t ttl, uint32_t payload_length);
    // One ping with the pinger's own TTL to the port's ping destination.
    virtual void ping();
    cl::transfer_block* send_icmp_kmode(const cl::dual_ip_adr& address, uint8_t ttl, uint32_t payload_length);
    void send_icmp_umode(const cl::dual_ip_adr& address, uint8_t ttl, uint32_t payload_length);
    void send_udp_umode();
    cl::transfer_block* send_udp_kmode();
    virtual std::string name() const;
    virtual bool usable() const;

    static constexpr uint8_t f_kernel = 1, f_icmp = 2, f_udp = 4, f_v6 = 8, f_none = 16, f_counted = 32,
                             f_reached = 64;
    bool kernel() const { return flags & f_kernel; }
    bool icmp() const { return flags & f_icmp; }
    bool v6() const { return flags & f_v6; }
    bool counted() const { return flags & f_counted; }
    bool reached() const { return flags & f_reached; }

    meta_pinger* owner;
    uint8_t ttl;
    uint8_t kind;
    uint16_t bias;
    uint8_t test_credit = 0;
    uint8_t flags;
    uint32_t score_cache = 0;
    uint32_t min_rtt = 0xFFFFFFFF, max_rtt = 0;
    uint32_t counters[5] = {};
    ping_window windows[4];
    ping_samples samples;

protected:
    // The destination of the pinger's family; false when it has none.
    bool destination(cl::dual_ip_adr& out) const;
    bool family_usable() const;
};

// The "none" pinger: never usable, sends nothing.
class no_base_ping final : public one_ping_base {
public:
    explicit no_base_ping(meta_pinger* owner);
    std::string name() const override { return "none"; }
    bool usable() const override { return false; }
};

// A UDP probe on its way: matched by key, ports and addresses.
struct pending_udp_probe {
    uint64_t sent_us = 0;
    uint32_t length = 0;
    uint16_t dst_port = 0, src_port = 0;   // host order
    uint32_t key = 0;
    cl::dual_ip_adr dst{}, src{};
    uint8_t ttl = 0;
    uint8_t kind = 15;
    bool ambiguous = false;
};

class meta_pinger : public rt::pool_object {
public:
    meta_pinger(chain_parts* chain, std::unique_ptr<pinger_port> port);
    ~meta_pinger();
    meta_pinger(const meta_pinger&) = delete;
    meta_pinger& operator=(const meta_pinger&) = delete;

    void create_pingers();
    void shutdown();
    void stop_timers();
    void start();
    void stop();
    void reset_stats();
    void slot_step();
    void ping_tick();
    void boot_step();
    void start_boot(bool restart, bool reset_delay);
    void update_min_ttl();
    void pinger_test(int pingers, int rounds);
    void random_probe();
    void arm_auto_burst();
    void auto_burst_check();
    void start_burst();
    bool burst_running() const { return burst != nullptr; }

    // Reports of the analysis.
    void on_ping_sent(ping_sig& sig);
    void pinger_event(int kind, int ttl, int event, bool from_hop, int32_t rtt);
    void on_ping_answer(const ping_sig& sig, const cl::dual_ip_adr& from, bool from_hop);
    void note_hop_answer(const cl::dual_ip_adr& from, int ttl, bool from_hop);
    bool note_udp_ping_sent(ts_info& info);
    bool check_udp_ping_packet(ts_info& info, const cl::dual_ip_adr& quoted_dst, uint32_t key,
                               const uint8_t* quoted_udp, uint32_t length, bool from_hop);

    void set_pinger(bool forced);
    void switch_pinger(one_ping_base* p, bool forced);
    uint32_t pinger_score(const one_ping_base& p) const;
    int current_ttl() const { return current ? current->ttl : 0; }
    std::string pinger_name() const { return current ? current->name() : "none"; }
    one_ping_base* pinger_at(int kind, int ttl) const;

    void load_settings();
    void save_settings();

    // Commands and the statistics report.
    bool command(const char16_t* text, cl::tracer* out);
    std::string stats_text() const;
    std::string hop_ips_text(const char16_t* argument) const;
    std::string state_text() const;

    // The port's addresses and state.
    bool port_up() const;
    bool shaping_active() const;
    bool lan_flag() const;
    cl::dual_ip_adr local_address(bool v6) const;
    cl::dual_ip_adr ping_destination(bool v6) const;   // zero: none
    const cl::dual_ip_adr& hop_address(bool v6, int ttl) const { return (v6 ? hops_v6 : hops_v4)[ttl]; }
    // The pending-probe list and the hop addresses (tests read them).
    std::vector<pending_udp_probe> udp_probes;
    std::array<cl::dual_ip_adr, pinger_ttls> hops_v4{}, hops_v6{};

    chain_parts* chain;
    stat_keeper* keeper;
    std::unique_ptr<pinger_port> port;
    kernel_burst* burst = nullptr;
    cl::timer_handle ping_timer{nullptr}, auto_burst_timer{nullptr}, auto_burst_stop_timer{nullptr};
    std::vector<std::unique_ptr<one_ping_base>> all;   // kind * 25 + ttl
    std::unique_ptr<no_base_ping> none;
    bool shutting_down = false, running = false, loaded = false, booted = false, bursted = false,
         manual_burst = false;
    uint8_t boot_max_ttl = 24, slot_counter = 0, min_ttl = 2, max_ttl = 24, boot_stage = 0;
    int32_t boot_round = -1;
    one_ping_base* current = nullptr;
    int32_t concurrent_test_pings = 1, test_pinging = -1, switch_pinger_cnt = 0, activity_cnt = 120;
    int32_t reboot_delay = 120, reboot_cnt = 120;
    uint32_t grace_time = 30;
    one_ping_base* burst_pinger = nullptr;
    uint32_t base_rtt = 0xFFFFFFFF;
    uint16_t icmp_seq = 0, icmp_seq_payload = 0, ipv4_id = 0;
    uint32_t flow_label = 0;
    uint32_t last_trim_s = 0;
    uint32_t totals[5] = {}, slot_counts[5] = {};
    uint32_t no_ping_run = 0, max_no_pings = 0;
    std::map<uint32_t, uint32_t> outages;
    bool reported_working = false, reported_blocked = false;
};

// A pinger sends its own ping: counted as requested.
void pinger_requested(meta_pinger& m, one_ping_base& p);
// The burst's share of the pinger's reports and of its stop.
void burst_on_ping_sent(meta_pinger& m, const ping_sig& sig);
void burst_on_ping_answer(meta_pinger& m, const ping_sig& sig, const cl::dual_ip_adr& from, bool from_hop);
void burst_stop_and_free(meta_pinger& m);
// Marks a running burst ended and posts its exit to the serializer.
void burst_end(meta_pinger& m);
// The commands "burst" and "burstv2"; the user-mode burst's timeout.
void burst_command(meta_pinger& m, cl::tracer* out);
bool new_burst(meta_pinger& m, const char16_t* parameters, cl::tracer* out);
void new_burst_timeout();
// A sending phase of the burst is over at its end time, or once the rate
// held for n slots (steady); toward the ping destination (settle_on_rise
// off) only while the regulator's send speed has settled.
bool burst_phase_over(bool time_up, bool settle_on_rise, int32_t steady, int32_t n, bool settled);
// The burst window (bytes) after pings timed out: each takes one ping's
// 1400 bytes off, never below one ping.
uint32_t burst_window_after_timeouts(uint32_t window, uint32_t timed_out);
// The user-mode burst request: the 48-byte header (kind 5, size 548) and
// the parameter text in UTF-16, at most 249 characters and a zero.
void burst_request_record(uint8_t (&record)[548], std::u16string_view parameters);
// Whether a kernel burst may run on the port.
bool burst_allowed(const meta_pinger& m);

// The smallest TTL whose ping answers count: max(min_hops, 3 on a LAN port
// behind no router of its own, else 2).
int min_ping_ttl(const meta_pinger& p);

// The pinger's global variables.
struct pinger_globals {
    bool ping_icmp = true, ping_udp = true, ping_fixed = false, burst_debug = false, auto_burst = true;
    bool balloon_no_pings = false;
    uint32_t min_hops = 1, max_hops = 24;
};
extern pinger_globals pinger_vars;

// The kind names: "icmp"/"udp" with "v6"; the full name adds "_km"/"_um".
std::string pinger_kind_name(int kind);
std::string pinger_full_name(int kind);

// The user-mode pinger's registered identifier (1: none) and UDP ports
// (network order; 0: none).
extern std::atomic<uint16_t> umode_icmp_id, umode_udp4_port, umode_udp6_port;

// Ping-queue records.
inline constexpr uint32_t umode_request_tag = 0xdbc66a63;
inline constexpr uint32_t umode_request_size = 48;
inline constexpr uint32_t burst_request_size = 548;
// Builds the 48-byte header of a ping-queue record.
void umode_request_header(uint8_t* record, uint32_t size, const cl::dual_ip_adr& source,
                          const cl::dual_ip_adr& destination, uint32_t port, uint16_t word, uint8_t ttl,
                          uint8_t kind);
// Puts a record into the ping queue under its lock and signals ping_event;
// false when the queue is not open.
bool ping_queue_put(const uint8_t* record, uint32_t length);
