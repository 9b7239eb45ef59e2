// ts_analyze.h: the analysis layer of a port's chain: it stamps every packet
// with its analysis fields, counts it in the port's protocol statistics,
// follows its TCP or UDP connection, recognises test-ping answers, learns
// the port's addresses from ARP and drops the traffic of an exhausted
// budget. It owns the port's connection tables.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>

#include "driver/analyze/budgets.h"
#include "driver/analyze/ping_answer.h"
#include "driver/common/protocol_stats.h"
#include "driver/analyze/slot_table.h"
#include "driver/common/tcp_con.h"
#include "driver/analyze/tcp_table.h"
#include "driver/common/ts_info.h"
#include "driver/common/udp_con.h"
#include "driver/classify/l7/rtp.h"
#include "common/timer/base_timer.h"
#include "driver/common/old_connection.h"

namespace cl {
class cached_ini;
class tracer;
}
struct daily_traffic_stats;
struct stat_info;
struct chain_parts;
class ndis_connection;
struct analysis_context;

// The global variables the analysis reads, with their defaults. The driver
// copies them from its global settings (analysis_vars_refresh); tests set
// them directly.
struct analysis_vars {
    uint32_t passthru = 0;
    uint32_t max_udp_cons = 20000;
    uint32_t udp_timeout = 10000;      // ms
    uint32_t dump_sessions = 0;
    bool dump_udp_data = true;
    bool dump_ascii = true;
    uint64_t max_session_dump_size = 100000;
    bool checksum_ip = false;
    bool checksum_udp = false;
    bool l7_detect = true;
    bool analyze_rtp = true;
    bool strict_rtp_check = true;
    bool rtp_trace = false;
    bool store_dns_names = true;
    uint32_t patch_dns_ttl = 0;
    // The dump switches 6 (IP packets), 7 (IP datagrams) and 8 (metadata)
    // of a layer tested without global settings; the driver's switches are
    // read from its global settings (packet_dumps.h).
    bool dump_ip_packets = false;
    bool dump_ip_datagrams = false;
    bool dump_meta = false;
    bool global_counters = false;
};
analysis_vars& the_analysis_vars();
// Copies the variables from the driver's global settings, when they exist.
void analysis_vars_refresh();

// Where traces of the analysis go: the driver's main trace, or the test's.
cl::tracer* analysis_trace();
void set_analysis_trace(cl::tracer* out);


std::map<std::string, uint32_t> dns_names_take();
void dns_names_add(const std::string& name);

// The driver's settings.ini and user.ini caches (null while not built).
slot_files slot_files_of_driver();

// The connection key and protocol of a frame from its first bytes (Ethernet
// II; IPv4, or IPv6 with TCP or UDP as its next header; the first fragment
// or a whole datagram), keyed as the analysis keys its connection in
// direction dir (0: sent); false when the bytes do not hold such a packet's
// headers up to its ports.
bool frame_con_key(const uint8_t* frame, uint32_t length, int dir, con_key& key, bool& is_udp);

class ts_analyze final : public cl::old_connection {
public:
    // status: the port's status block (addresses, MACs, open flag); may be
    // null in a chain without one.
    explicit ts_analyze(stat_info* status);
    // As the port chain builds it: the status block is the chain's.
    ts_analyze(chain_parts* chain, analysis_context* context, ndis_connection* tail);
    ~ts_analyze();
    // The chain's shutdown: no further tick or timer work.
    void shutdown();

    void send(cl::transfer_block* pkt) override;
    void receive(cl::transfer_block* pkt) override;
    void connect(cl::message* msg) override;
    void disconnect(cl::message* msg) override;
    void notify(uint64_t type, uint64_t value) override;

    // 0 analysed, 1 passed unanalysed, 2 drop.
    int analyze_packet(cl::transfer_block* pkt, int dir);
    // The gate of send and receive: analyses the packet (or leaves it
    // unstamped with passthru 3) and says whether it goes on; a packet the
    // analysis drops is released here.
    bool pass_on(cl::transfer_block* pkt, int dir);

    // The analysis tick (every 5000 ms) and the RTP source timer (1000 ms);
    // the chain's timers post them to the port's serializer.
    void analysis_tick();
    void rtp_sources_timeout();
    // Once per statistics slot: shift the connections' rate pairs and
    // publish the traffic slots.
    void cons_update_rates();
    // The accounting step of one packet the port sends or receives (run by
    // the egress side for every counted packet): the traffic slots.
    void account_packet(const ts_info& info);

    // The layer's text commands; true when the command is not its own.
    bool command(const char16_t* text, cl::tracer* out);

    // Counters of packets whose headers did not parse (the adapter code).
    void count_kind(int kind, int dir, uint64_t length);
    void count_kind1(uint32_t dir, uint32_t length) { count_kind(1, int(dir & 1), length); }
    void count_kind2(uint32_t dir, uint32_t length) { count_kind(2, int(dir & 1), length); }
    void count_kind3(uint32_t dir, uint32_t length) { count_kind(3, int(dir & 1), length); }
    void count_kind4(uint32_t dir, uint32_t length) { count_kind(4, int(dir & 1), length); }
    void count_kind5(uint32_t dir, uint32_t length) { count_kind(5, int(dir & 1), length); }
    void count_kind6(uint32_t dir, uint32_t length) { count_kind(6, int(dir & 1), length); }
    bool counters_nonzero() const;
    bool any_counter() const { return counters_nonzero(); }
    // Open connections (TCP open plus UDP not ended).
    uint32_t open_connections() const;
    uint32_t connection_count() const { return open_connections(); }
    // The port's data.ini section, named by its connection name: choosing
    // it (square brackets become round ones, blanks plain blanks), loading
    // and saving what the port keeps there.
    void select_section(const char16_t* name);
    void load_port_settings();
    void save_port_settings(bool trace);
    std::u16string_view reg_id() const { return {}; }
    // The name of the settings section the layer works with.
    std::u16string_view section_name() const { return conn_name; }
    // The usage-report schedule: forced reports at once, else when the
    // interval for the reports so far has passed.
    void usage_report_check(bool forced);
    void usage_counters_reset();
    // The per-port variable "budget" in the chain's variable table.
    void register_budget_variable();
    // The data.ini the port's section lives in: null before the driver has
    // loaded its ini files (a test may give its own).
    cl::cached_ini* port_data_ini() const;
    cl::cached_ini* data_file = nullptr;
    // global.ini, for its switch of the usage reports (a test may give its own).
    cl::cached_ini* port_global_ini() const;
    cl::cached_ini* global_file = nullptr;

    budget_session budget;
    daily_traffic_stats* daily_stats = nullptr;

    stat_info* status;
    chain_parts* chain = nullptr;
    // The 5000 ms analysis tick and the 1000 ms RTP source timer on the
    // driver's passive timer; they post their work to the port's serializer.
    cl::timer_handle tick_timer{nullptr};
    cl::timer_handle rtp_timer{nullptr};
    // Settings save (600 000 ms) and usage reports; posted like the tick.
    cl::timer_handle save_timer{nullptr};
    cl::timer_handle usage_timer{nullptr};
    bool connected = false;
    bool stopping = false;
    uint64_t packet_count = 0;
    std::u16string conn_name;
    std::string scratch;
    bool udp_exhausted = false;
    bool rtp_timer_armed = false;

    protocol_stats stats;
    slot_table slots;
    tcp_map tcp;
    tcp_table tcp_tab;
    udp_map udp;
    // The key of the last query to each DNS server (by its address), kept
    // until that query leaves the table.
    hash_table<ip16, con_key> dns_open;
    // A new or renewed connection: temporary priorities of the port's
    // regular class set; the owner of its local endpoint, then the same.
    void apply_temp_prio(xcb_base& con);
    void program_lookup(xcb_base& con);
    ping_tables pings;
    rtp_source_table rtp;

    // The address anonymiser of metadata dumps.
    std::map<std::string, std::string> meta_map;
    std::deque<std::string> meta_order;
    uint32_t meta_counter = 1;

private:
    void arm_timer(cl::timer_handle& handle, uint64_t period, void (ts_analyze::*work)(), bool replace = false);
    void save_timer_run();
    void usage_timer_run();
    void cancel_timers();
    bool analyze_ipv4(ts_info& info, int dir);
    bool analyze_ipv6(ts_info& info, int dir);
    void analyze_arp(ts_info& info, int dir);
    void analyze_non_tcp(ts_info& info);
    udp_con* udp_con_find_or_create(ts_info& info, const uint8_t* udp_header, bool& created, bool& own);
    // Starts fetching the table entry and record of a TCP or UDP packet's
    // connection from its parsed headers, before the checks that lead to
    // the lookup.
    void con_prefetch(const ts_info& info, int dir) const;
    // Whether a table holds records enough to be fetched ahead.
    bool tables_fetched_ahead() const;
    // Starts fetching the record of key in the UDP or the TCP table.
    void prefetch_con(const con_key& key, bool is_udp) const;
    // The same for the frame that follows on this thread (next_frame.h),
    // when it is known: its record comes while this packet is handled.
    void next_frame_prefetch() const;
    void udp_cons_expire(uint64_t now_ms);
    void dns_query_ends_previous(const con_key& key);
    void dns_forget(const con_key& key);
    void udp_payload_work(ts_info& info, udp_con& con, const uint8_t* payload, uint32_t length);
    void dns_work(ts_info& info, udp_con& con, uint8_t* payload, uint32_t length);
    void clear_tables();
    // At the tick, after the expiry: shrinks sparse tables and gives the
    // heap's free pages back once enough records were released.
    void cons_memory_give_back(size_t cons_before);
    static constexpr size_t cons_give_back_batch = 4096;
    size_t cons_released = 0;
};

// True when the address is one of the port's own (IPv4 list or IPv6 list
// of the status block).
bool port_is_own_address(const stat_info* status, const ip16& address);

