// stat_keeper.h: a port's line statistics keeper: the line parameters that
// persist per link (rates, delays, volumes, counters, medium, counting
// method, limits), its line-overhead estimator and the displays the port
// commands switch.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/address/address.h"
#include "driver/common/runtime.h"
#include "driver/measure/estimators.h"
#include "driver/measure/keeper_history.h"
#include "driver/measure/keeper_shaping.h"

namespace cl {
class base_timer;
class tracer;
}
struct ts_info;
struct chain_parts;
class meta_pinger;
struct stat_info;

inline constexpr uint32_t no_limit = 0xFFFFFFFF;
inline constexpr uint32_t keeper_period_ms = 524;

// The intervals (µs) between runs of the scheduler's timer: their sum,
// count and sum of squares.
struct timer_stats_record {
    uint64_t sum = 0;
    uint32_t count = 0;
    uint64_t sum_squares = 0;
};

// A round-trip sample: when its segment or ping was sent (µs), its line
// bytes and its IP bytes.
struct rtt_sample {
    uint32_t send_time = 0;
    uint32_t line_size = 0;
    uint32_t ip_size = 0;
};

// Received TCP segments of a slot and their receive gaps: a gap is how far
// a segment starts beyond the next byte expected (bytes); only gaps of at
// least unacked_thresh segments count as values, as a sender that lost a
// segment has by then sent that many more behind the hole.
struct rx_loss_stats {
    uint32_t events = 0;   // received TCP segments
    uint32_t max = 0;      // the largest gap
    unsigned __int128 sum = 0;
    uint32_t values = 0;
    unsigned __int128 squares = 0;
};

class stat_keeper : public rt::pool_object {
public:
    // chain: the port's chain (null for a keeper without a port); perf_trace:
    // where the "perf" display goes; wperf_slot: the receive-window
    // limiter's display pointer (null without a limiter).
    explicit stat_keeper(chain_parts* chain, cl::tracer* perf_trace = nullptr, cl::tracer** wperf_slot = nullptr);
    ~stat_keeper();
    stat_keeper(const stat_keeper&) = delete;
    stat_keeper& operator=(const stat_keeper&) = delete;

    // The line commands ("medium", ...): passed_on when the word is not theirs.
    bool command(const char16_t* text, cl::tracer* out);
    void shutdown() { stopping = true; }
    // The port's connection status document: JSON, or the readable text
    // form; raw writes the numbers of number-and-text values.
    std::string connection_status_json(uint32_t port, bool json, bool raw) const;

    // The port's data.ini section; empty while the port has none.
    std::u16string_view conn_name() const;
    // The method of the current estimator.
    uint32_t method() const { return estimator->method; }
    // The two link speeds of the port (bit/s), 0 without a status block.
    uint64_t link_speed_max() const;
    // The port is a WAN connection whose link speeds are both 64 000 or
    // 128 000 bit/s.
    bool isdn_rates() const;
    // The port connected: history and published rates start again and the
    // periodic catch-up timer runs; stop: the published figures are zeroed.
    void start();
    void stop();
    // Stops every timer job of the keeper (waiting for running ones).
    void cancel_timers();
    // Every analysed received packet; every packet leaving the chain.
    void account_packet(const ts_info& info);
    void account_egress(const ts_info& info);
    // A round-trip sample acknowledged at reply_time; smoothed (with its
    // valid flag) is the connection's smoothed round-trip time, or null.
    bool add_rtt_sample(const rtt_sample& sample, bool is_rtt, bool strong, bool counts_sent, uint32_t* smoothed,
                        bool* smoothed_valid, uint32_t reply_time);
    // A TCP segment received at time t (µs), gap bytes beyond the next byte
    // expected (negative: old data), on a connection whose segments carry
    // mss bytes; true when the gap counts as a loss value.
    bool note_rx_segment(uint32_t t, int32_t gap, uint32_t mss);
    // Brings the history up to now; true when the line was idle.
    bool slot_now();
    // The slot of a time (bringing the history forward when the time lies
    // past the window) and the time's offset in it.
    slot_record& slot_of(uint32_t t, uint32_t& offset);
    // The per-slot work for n slots, before the slots move.
    void slot_tick(uint32_t n);
    // The pinger's part of the slot tick: its boot step; its pings while
    // they are asked for (always_ping: every slot).
    void pinger_boot_step();
    void pinger_slot_steps();
    // Runs a job on the port's serializer, unless the keeper stops first.
    void post_job(void (*job)(stat_keeper&));
    // The send speed the port runs at (bytes/s), as the class sets and the
    // egress layer show it.
    uint32_t tx_speed() const { return txspeed; }
    // The analysis tick: online seconds; connections seen.
    void time_tick();
    void cons_tick(uint64_t tcp_total, uint64_t udp_total);
    // Line values to their start: with keep_limits the user's limits and
    // counters stay.
    void line_reset(bool keep_limits);
    // The evaluation state to its start (the counting-method probe cleared).
    void evaluation_reset();

    chain_parts* chain;
    stat_info* shared_stats;
    cl::tracer* perf_trace;
    cl::tracer** wperf_slot;
    meta_pinger* pinger = nullptr;   // the port's pinger (borrowed)
    std::unique_ptr<estimator_base> estimator;
    // The shaping layers the slot tick drives and the regulator (which
    // uses them: it goes first).
    std::unique_ptr<keeper_shaping> shaping;
    std::unique_ptr<regulator_base> regulator;
    uint32_t reg_id = 3;
    bool stopping = false;

    // The line parameters (per-port variables and per-link values).
    uint32_t maxtxraw = 0, maxtxacked = 0, maxrx = 0, curr_max_rx = 0, curr_max_tx = 0;
    uint64_t volrx = 0, voltxraw = 0, voltxacked = 0, time_used = 0, vollso = 0, volrsc = 0;
    uint32_t maxiplen = 0, ping_cnt = 0, pong_cnt = 0;
    bool inhibit_bridged = false;
    int32_t medium = 0;
    uint32_t rx_limit = no_limit, tx_limit = no_limit;
    uint32_t burst_cnt = 0, high_diff_cnt = 0, low_diff_cnt = 0, max_net_talker = 0;
    uint32_t variance = 20000, variance_certainty = 0, variance_index_base = 0;
    bool vari_fixed = false;
    uint64_t tcp_cons = 0, udp_cons = 0;
    bool net_talk = false;
    cl::ip_adr net_talk_bcast{};
    uint32_t unacked_thresh = 4;
    bool dump_unacked = false, perf = false, wperf = false;
    uint32_t mindelay = 0xFFFFFFFF, maxdelay = 0;
    bool time_counting = false, time_used_authoritative = true;
    uint32_t time_base_ms = 0;
    uint32_t avg_time = 2000000;   // µs

    // The counting-method probe: reachable only as hidden variables.
    cl::dual_ip_adr select_max_ip_dest{};
    uint32_t select_max_ip_len = 0;
    uint64_t select_ip_overhead = 0;
    uint32_t select_ip_overhead_cnt = 0;

    keeper_history history;
    uint32_t pinger_steps = 0;
    uint32_t queued_bytes = 0, credit_overflow = 0, rwin_bytes = 0, rwin_reduced_bytes = 0;
    uint32_t timer_debit = 0;
    // The scheduler timer's lateness: its last run (µs) and its intervals
    // since the port credit's cap was last set from them.
    timer_stats_record timer_stats;
    uint32_t timer_last = 0;
    bool timer_started = false;
    uint32_t rwin_epoch = 0;          // moved on (skipping 0) when receive regulation starts
    uint32_t last_strong_count = 0;   // strong samples of the slot the regulator last read
    uint32_t queue_limit = 0x7FFFFFFF;
    uint32_t history_min_rtt = 0xFFFFFFFF, best_acked_rate = 0, best_raw_rate = 0, best_rx_rate = 0;
    uint32_t recent_rx_rate = 0;
    int32_t sw_diff = 0;
    bool sw_valid = false;
    uint64_t rx_cap = 0xFFFFFFFF, tx_cap = 0xFFFFFFFF, router_rx = 0xFFFFFFFF, router_tx = 0xFFFFFFFF;
    uint64_t tcp_cons_base = 0, udp_cons_base = 0;
    uint32_t port_credit_max = 15000, class_credit_max = 1000000;
    uint64_t tx_v4 = 0, tx_v6 = 0, rx_v4 = 0, rx_v6 = 0;
    int64_t avg_tx_v4 = 0, avg_tx_v6 = 0, avg_rx_v4 = 0, avg_rx_v6 = 0;
    // The send speed the regulator runs at (bytes/s): the regulator's own
    // (it lives here), the send cap lowers it.
    uint32_t txspeed = 0x7FFFFFF;
    // Slots for which the pinger is asked to ping ("send_pings", history
    // displays, the regulator's requests after each step).
    uint32_t ping_request = 0;
    std::atomic<cl::base_timer*> keeper_timer{nullptr}, spare_timer{nullptr}, ping_step_timer{nullptr};

    // What the receive-window limiter reads and writes for the current slot:
    // the average limited window, whether reception is regulated (the
    // regulator's state) and in cooperation with LAN peers, and the windows
    // and bytes it saw.
    uint32_t avg_limited_window = 0;
    bool win_valid = false;
    bool rx_regulating = false;
    bool coop_mode = false;
    uint32_t limited_cons = 0;
    uint64_t limited_window_sum = 0;     // advertised windows seen by received data
    uint32_t limited_window_count = 0;
    uint32_t limited_window_max_count = 0;   // largest count of one connection
    uint64_t limited_rx_bytes = 0;       // IP bytes received on limited connections
    uint64_t window_measure_sum = 0;     // stack windows of sent segments
    uint32_t window_measure_count = 0;
    // The TCP tracker's receive statistics of the current slot (the
    // regulator's lossy rule and the "perf" line read them).
    rx_loss_stats loss;
    // What the classes sent in the slot by priority (descending): the
    // scheduler's own pairs, and those of the LAN peers as the peer exchange
    // merges them.
    prio_histogram prio_hist, lan_prio_hist;

    // Displays: "perf" (per-slot statistics) goes to perf_sink while on;
    // "cperf" (class statistics) to class_tracer, with a header again after
    // 16 rows or when the columns change (class_layout).
    cl::tracer* perf_sink = nullptr;
    cl::tracer* class_tracer = nullptr;
    uint32_t header_counter = 255;
    uint32_t class_layout = 0;
};

// The class statistics line of the slot (with a header when due) to the
// "cperf" display; nothing while it is off.
void stat_keeper_class_table(stat_keeper& keeper);
// One run of the scheduler's timer at t (µs): its lateness, averaged over
// 10 s of runs, sets the port credit's cap and what the scheduler owes.
void stat_keeper_timer_stats(stat_keeper& keeper, uint32_t t);
// The standard deviation of the intervals (µs); 0 with fewer than two.
uint32_t timer_deviation(const timer_stats_record& record);

// Line parameters of a port: registers or removes the per-port variables
// as the port has a section or not.
void stat_keeper_vars_setup(stat_keeper* keeper);
// The largest IP size not above ip_size that fits the line's cells (the
// estimator's cell fit); the size as it is without a keeper.
inline uint32_t stat_keeper_cell_fit(const stat_keeper* keeper, uint32_t ip_size)
{
    return keeper && keeper->estimator ? keeper->estimator->fit_cells(ip_size) : ip_size;
}
void stat_keeper_vars_register(stat_keeper* keeper);
// Limits a requested change of the receive window (bytes) at the current
// receive rate (bytes/s): toward rx_limit when it is below maxrx, else up
// to maxrx; permitted gets the change the limit allows.
int32_t stat_keeper_delta_limit(const stat_keeper& keeper, int32_t change, int32_t& permitted, uint32_t rx_rate);
void stat_keeper_vars_unregister(stat_keeper* keeper);
