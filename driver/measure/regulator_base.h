// regulator_base.h: what a port's keeper holds of its send-speed regulator:
// the line figures it hands to the regulator's step each slot, the port
// services the regulator calls, and the regulator's base with the results
// (send speed, scheduler debit, receive-window change, ping requests) that
// the keeper passes on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cl {
class cached_ini;
class jformat;
class tracer;
}
class var_table;

// The first fields of one slot of the keeper's history that the step reads.
struct regulator_slot {
    uint32_t min_rtt_strong = 0xFFFFFFFF;   // µs; all ones: none
    uint32_t min_rtt_weak = 0xFFFFFFFF;
    uint32_t line_tx = 0, line_rx = 0, line_rx_tcp = 0;   // line bytes of the slot
    uint32_t strong_count = 0, weak_count = 0;
};

// The keeper's line figures as the regulator sees them (bytes/s, µs). The
// keeper fills them before each step and takes back the ones the step moves
// (curr_max_tx, curr_max_rx, maxdelay, the decayed maxima, mindelay,
// rwin_epoch).
struct regulator_line {
    regulator_slot own;     // S: this machine's newest slot
    regulator_slot lan;     // H: the LAN's combined slot (S without peers)
    bool lan_shared = false;   // H is the LAN's: other machines share the line
    uint32_t maxtxraw = 0, maxtxacked = 0, maxrx = 0;
    uint32_t curr_max_tx = 0, curr_max_rx = 0;
    uint32_t best_acked_rate = 0, best_rx_rate = 0;
    uint32_t mindelay = 0, maxdelay = 0, variance = 0;
    uint32_t tx_limit = 0x7FFFFFF, rx_limit = 0x7FFFFFF;
    uint32_t recent_rx_rate = 0;
    int32_t sw_diff = 0;
    uint32_t first_slot = 0;          // slot index 0..31 of the history
    uint32_t loss_values = 0;         // receive gaps of the slot
    uint32_t loss_events = 0;         // received data segments of the slot
    uint32_t rwin_epoch = 0;
    uint32_t last_strong_count = 0;
    // What the step's trace line shows besides: the slot's receive-window
    // statistics (a window measure, the limited windows and the largest
    // per-connection count of them), the limited connections, the queued
    // bytes, the credit overflow (µs) and the receive gaps' largest value,
    // sum and sum of squares.
    uint64_t window_measure_sum = 0;
    uint32_t window_measure_count = 0;
    uint64_t limited_window_sum = 0;
    uint32_t limited_window_count = 0, limited_window_max_count = 0;
    uint32_t limited_cons = 0, queued_bytes = 0, credit_overflow = 0;
    uint32_t loss_max = 0;
    unsigned __int128 loss_sum = 0, loss_squares = 0;
};

// What the regulator asks of its port and hands to it. The keeper
// implements it; the send speed reaches the scheduler through hand_rate.
class regulator_port {
public:
    virtual uint32_t shaping_state() = 0;          // 2: the port shapes
    virtual bool tx_shaping_active() = 0;
    virtual bool rx_shaping_active() = 0;
    virtual bool coop_mode() = 0;
    // The window limiter: every limited window afresh, or all released.
    virtual void rx_windows_reset() = 0;
    virtual void rx_windows_release() = 0;
    virtual bool freeze_limwin() = 0;
    // The keeper's bound of a receive-window change at the current receive
    // rate; true in limited when the bound replaced the change.
    virtual int32_t delta_limit(int64_t change, uint32_t rx_rate, bool& limited) = 0;
    // The pingers' pending round-trip samples kept (idle slot) or dropped.
    virtual void commit_rtts(bool keep) = 0;
    // The scheduler's rate (bytes/s) and the µs its credit is lowered by.
    virtual void hand_rate(uint32_t txspeed, int32_t send_debit) = 0;
    // The keeper's figures now (a variable that reruns the automatic delays
    // reads them); none without a keeper.
    virtual regulator_line current_line() { return {}; }
    // Where the step's trace line goes (the port's performance trace while
    // "perf" is on); null: no trace line is built.
    virtual cl::tracer* perf_sink() { return nullptr; }

protected:
    ~regulator_port() = default;
};

inline constexpr uint32_t regulator_unlimited = 0x7FFFFFF;

class regulator_base {
public:
    // speed_home: where the send speed lives (the keeper's field, which the
    // send cap and burst calibration read too); null: the regulator's own.
    explicit regulator_base(regulator_port* port, uint32_t* speed_home = nullptr)
        : port(port), txspeed(speed_home ? *speed_home : own_speed)
    {
    }
    virtual ~regulator_base() = default;
    regulator_base(const regulator_base&) = delete;
    regulator_base& operator=(const regulator_base&) = delete;

    virtual void regulator_step(regulator_line& line) = 0;
    virtual void reset_speed()
    {
        txspeed = regulator_unlimited;
        fixed = false;
    }
    virtual void reset_state()
    {
        send_debit = rx_change = ping_request = idle_pings = 0;
        rx_count = 0;
        rx_regulating = false;
    }
    virtual bool is_settled(const regulator_line&) const { return true; }
    virtual void print(cl::tracer*, const regulator_line&) const {}
    virtual void print_pairs(std::string&, const regulator_line&) const {}
    virtual void auto_delays(const regulator_line&) {}
    virtual void notify(uint32_t, uint64_t) {}
    virtual void end_rx_regulation() {}
    virtual void start_rx_regulation(regulator_line&) {}
    // A TCP connection of the port opens (its first segment, a SYN):
    // reception regulation starts now when the regulator would start it on
    // a loaded slot, so that the window limiter bounds the new connection's
    // window before its first data arrive, not a slot later.
    virtual void rx_connection_opens(regulator_line&) {}
    // The receive delay (µs above the line's smallest round trip) that
    // reception is regulated toward at full load; 0: none.
    virtual uint32_t rx_target_delay(const regulator_line&) const { return 0; }
    virtual uint32_t calibrated(const regulator_line&) const { return 0; }
    // The JSON members of the port's connection status (after its line break).
    virtual void status_table(cl::jformat&, const regulator_line&) const {}
    // Per-link values in the data.ini section given (conn_name + "-2").
    virtual void load(cl::cached_ini&, std::u16string_view) {}
    virtual void save(cl::cached_ini&, std::u16string_view, bool) const {}
    // The per-port variables: txspeed and fixed here, a regulator's own after.
    virtual void register_vars(var_table& table);
    virtual void unregister_vars(var_table& table);

    regulator_port* port;

private:
    uint32_t own_speed = regulator_unlimited;

public:
    uint32_t& txspeed;   // bytes/s; regulator_unlimited: no limit
    bool fixed = false;
    int32_t send_debit = 0;
    int32_t rx_change = 0;
    int32_t ping_request = 0;
    int32_t idle_pings = 0;
    uint32_t rx_count = 0;
    bool rx_regulating = false;
};

// The rate (bytes/s) of a slot's byte count.
inline uint32_t slot_rate(uint64_t bytes)
{
    return uint32_t((bytes * 1'000'000) >> 20);
}
