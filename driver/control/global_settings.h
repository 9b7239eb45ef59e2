// global_settings.h: the driver's one global settings object: the global
// variables and their table (command "gset"), their persistent home
// (global.ini [param] and the registry copy), the four auxiliary log files,
// the round-trip tables, the packet dump switches and the metadata dump
// state; with the record of optional chain layers and the settings flush.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/address/address.h"
#include "common/timer/base_timer.h"
#include "common/trace/default_traces.h"
#include "common/trace/file_trace.h"
#include "common/trace/string_trace.h"
#include "common/trace/tracer.h"
#include "driver/control/global_settings_standin.h"
#include "driver/control/var_table.h"

namespace cl {
class cached_ini;
class passive_timer;
}

// The section and the registry key (below "\Registry\Machine\") of the
// global variables.
inline constexpr const char16_t* global_settings_section = u"param";
inline constexpr const char16_t* global_settings_reg_path = u"SYSTEM\\CurrentControlSet\\Services\\Korvalune\\param";

class global_settings {
public:
    // Registers every global variable; global.ini is not loaded yet, so each
    // takes its registry copy or its default. The dump log's flush job runs
    // on flush_timer, the other logs' on slow_timer.
    global_settings(cl::cached_ini* ini, std::u16string_view section, std::u16string_view reg_path,
                    cl::passive_timer* flush_timer, cl::passive_timer* slow_timer);
    // Removes every variable and frees the logs.
    ~global_settings();
    global_settings(const global_settings&) = delete;
    global_settings& operator=(const global_settings&) = delete;

    // The nine dump switches packed into one word: bit 8 metadata dump, 7
    // IPv6 analysis, 6 IPv4 analysis, 5 port lookup of sent, 4 of received
    // packets, 3 egress receive, 2 egress send, 1 port receive, 0 port send.
    uint32_t dump_flags() const;
    // Recomputed from the five dump flag variables.
    void compute_dump_option_bits();
    // The handlers' test: global.ini is there and loaded.
    bool ini_loaded() const;

    // global.ini; null until its static object is built, and treated as not
    // loaded until the settings loader has set its file.
    cl::cached_ini* ini;
    std::u16string section;    // "param"
    std::u16string reg_path;

    // The auxiliary logs, each a list that its writers trace to and a file
    // trace that the trace settings name and add to it.
    cl::tracer dump_list;
    cl::file_trace dump_trace;
    cl::tracer fwlog_list;
    cl::file_trace fwlog_trace;
    cl::tracer pinglog_list;
    cl::file_trace pinglog_trace;
    cl::tracer session_log_list;
    cl::file_trace session_log_trace;

    rtt_tab rx_coop_rtt_tab, tx_coop_rtt_tab, rx_var_rtt_tab, tx_var_rtt_tab;

    // The global variables (gset); their defaults come from the variable
    // table when they are registered. Read without a lock everywhere: each
    // is one word or byte.
    int32_t passthru = 0;
    bool dump_tcp_data = false;
    bool dump_udp_data = false;
    bool dump_framing = false;
    bool dump_ascii = false;
    bool dump_relseq = false;
    uint8_t dump_sessions = 0;
    int32_t func_trace = 0;
    bool keep_ppinfo = false;
    bool mcast_router = false;
    bool dump_arp = false;
    int32_t filter_fix = 0;
    uint32_t max_queue_time = 0;
    uint32_t latency = 0;
    bool global_counters = false;
    bool analyze_rtp = false;
    bool rtp_trace = false;
    bool strict_rtp_check = false;
    bool prioritize_ssl = false;
    bool l7_detect = false;
    bool fg_detect = false;
    bool pinglog = false;
    bool fwlog = false;
    bool firewall = false;
    bool user1 = false;
    uint32_t worker_threads = 0;
    bool rx_shape = false;
    bool tx_shape = false;
    bool shape = false;
    bool traffic_stat = false;
    uint64_t max_trace_size = 0;
    uint64_t max_dump_size = 0;
    uint64_t max_fwlog_size = 0;
    uint64_t max_pinglog_size = 0;
    uint64_t max_session_log_size = 0;
    uint64_t max_session_dump_size = 0;
    uint32_t udp_timeout = 0;
    bool checksum_tcp = false;
    bool checksum_udp = false;
    bool checksum_ip = false;
    bool always_ping = false;
    uint32_t strong_weak_alpha = 0;
    int32_t strong_weak_diff = 0;
    bool use_weak_rtt = false;
    bool save_in_session = false;
    bool dump_filtering = false;
    bool log_sessions = false;
    bool bulk_detect = false;
    bool resend_in_queue = false;
    uint32_t reg_id_default = 0;
    uint32_t self_limit = 0;
    uint32_t max_cons = 0;
    uint32_t max_halfopen_cons = 0;
    bool net_talk_default = false;
    uint16_t net_talk_port = 0;
    bool net_talk_bridged = false;
    uint32_t net_talk_inc = 0;
    bool trace_flush = false;
    bool dump_wshark = false;
    bool vari_fixed_default = false;
    // Line measurement: variance trace lines; weight (percent) of the timer
    // deviation in the timer period estimate.
    bool vari_trace = false;
    uint32_t timer_dev_factor = 100;
    bool tame_log = false;
    uint32_t temp_prios_max = 0;
    bool delay_ndis_completions = false;
    bool router_info = false;
    bool router_stats = false;
    bool store_dns_names = false;
    uint32_t patch_dns_ttl = 0;
    bool raise_irql = false;
    bool send_usage_metadata = false;
    bool any_dns_adr = false;
    bool speed_detect = false;
    bool copy_oob = false;
    uint32_t oob_bits = 0;
    cl::ip_adr exclude_v4{};
    cl::ipv6_adr exclude_v6{};
    uint32_t max_udp_cons = 0;
    uint32_t net_talk_sender = 0;
    bool handle_tsopt = false;   // SYN rewriting: timestamps of SYNs without window scaling
    bool handle_mss = false;     // SYN rewriting: the MSS clamped to the line's cell fit
    bool expand_rwin = false;
    bool expand_rwin_log = false;
    bool align_mss = false;
    uint32_t expand_rwin_min = 0;
    uint32_t expand_rwin_perc = 0;
    uint32_t expand_rwin_add = 0;
    uint32_t max_expand_rwin_time = 0;
    uint32_t expand_rwin_dest_time = 0;

    // Packet dump options from dump_wshark (bit 13), !dump_ascii (12),
    // !dump_udp_data (9), !dump_framing (6) and !dump_tcp_data (1).
    uint32_t dump_option_bits = 0;

    // Packet dump switches, set by the dump command.
    bool dump_port_rx = false;
    bool dump_port_tx = false;
    bool dump_egress_rx = false;
    bool dump_egress_tx = false;
    bool dump_lookup_rx = false;   // "Rx "
    bool dump_lookup_tx = false;   // "Tx "
    bool dump_ipv4 = false;
    bool dump_ipv6 = false;

    // Metadata dumps.
    cl::count_data_trace meta_count;
    cl::timer_handle meta_timer{nullptr};
    bool meta_active = false;
    uint32_t meta_epoch = 1;
    uint32_t meta_header_written = 0;

    // A number that user mode hands over ("set_driver_data"); the metadata
    // dump writes it into its header.
    int32_t driver_data = 0;

    var_table vars;
};

// The one global settings object: built by the driver's static initialisers
// (its variables then exist before the driver entry runs) and destroyed by
// the exit list.
extern cl::static_slot<global_settings> global_settings_object;
inline global_settings* the_global_settings() { return global_settings_object.get(); }

// Which optional layers new port chains get; all zero until the settings
// loader has read global.ini, so chains built earlier get none.
struct layer_switches {
    cl::tracer* trace = nullptr;   // tracer list 1
    bool serializer = false;
    bool ts_analyze = false;
    bool ts_schedule = false;
    bool ts_wlimit = false;
    bool ts_tcpfast = false;
    bool ts_egress = false;
    bool ackfilter = false;        // read by no layer
    bool analysis_context = false;
    bool ts_net_talker = false;
};
extern layer_switches the_layer_switches;

// Fills the layer switches from global.ini [param] (keys wlimit, tcpfast and
// ackfilter; on, on and off when absent).
void load_module_settings(cl::cached_ini* ini);
// The last close of the control device and the "flush" command: every port
// writes its files, global.ini's pending changes are written at once, the
// reply (may be null) gets the confirmation, and the trace list's sinks are
// flushed.
void flush_settings(global_settings& settings, cl::tracer* reply);
// The answer of "sizeof": the sizes in bytes of the connection, per-packet
// and ping records, of the two string types and of the floating-point save
// area, one line each.
void sizeof_command(cl::tracer* reply);
