// var_regulator.h: the send-speed regulator of a port: once per slot it
// reads the line's delay above its minimum, splits it between the two
// directions and sets the send speed (open, close, bounce, hold) and the
// receive-window change; the line figures come from the port's keeper.
#pragma once

#include <cstdint>
#include <string>

namespace cl {
class tracer;
}
struct rtt_tab;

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

protected:
    ~regulator_port() = default;
};

// Global variables of the regulator.
struct regulator_vars {
    uint32_t tx_factor_start = 10'000;
    uint32_t tx_factor_max = 50'000;
    uint32_t tx_factor_factor = 1'100'000;
    uint32_t max_oversubs = 50'000;
    uint32_t ping_thresh = 20;
    uint32_t dist_exp = 16;
    uint32_t value_decay = 999'000;
    bool speed_decay = false;
};
regulator_vars& the_regulator_vars();

inline constexpr uint32_t regulator_unlimited = 0x7FFFFFF;

class regulator_base {
public:
    explicit regulator_base(regulator_port* port) : port(port) {}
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
    virtual uint32_t calibrated(const regulator_line&) const { return 0; }

    regulator_port* port;
    uint32_t txspeed = regulator_unlimited;
    bool fixed = false;
    int32_t send_debit = 0;
    int32_t rx_change = 0;
    int32_t ping_request = 0;
    int32_t idle_pings = 0;
    uint32_t rx_count = 0;
    bool rx_regulating = false;
};

class var_regulator final : public regulator_base {
public:
    // kind2: the cooperative kind (its rtt tables and hold times).
    var_regulator(regulator_port* port, bool kind2, const regulator_line& line);

    void regulator_step(regulator_line& line) override;
    void reset_speed() override;
    void reset_state() override;
    bool is_settled(const regulator_line& line) const override;
    void print(cl::tracer* out, const regulator_line& line) const override;
    void print_pairs(std::string& out, const regulator_line& line) const override;
    void auto_delays(const regulator_line& line) override;
    void end_rx_regulation() override;
    void start_rx_regulation(regulator_line& line) override;
    uint32_t calibrated(const regulator_line& line) const override;

    // The state word of the last step's send control ("bounce", "close", ...).
    const char* state = "";

    bool kind2;
    uint32_t min_speed = 4000, tx_bounce_cnt = 0;
    uint32_t tx_width = 5000, tx_delay = 10'000, rx_width = 5000, rx_delay = 20'000;   // µs
    bool delay_auto = true;
    uint32_t rx_quiet = 0;
    uint32_t factor = 10'000;
    uint32_t idle_min_rtt = 0xFFFFFFFF;
    int32_t hold = 0;
    uint32_t high_mark = 0, low_mark = 0xFFFFFFFF, open_mark = 0;
    int32_t hold_base = 10;
    bool tx_busy = false, rx_busy = false, idle_seen = false, big_jump = false, had_traffic = false,
         closing = false;
    uint32_t prev_speed = 0;

private:
    struct step_values;
    void split_delay(const regulator_line& line, step_values& v) const;
    void request_pings(const regulator_line& line, const step_values& v);
    void send_control(regulator_line& line, const step_values& v);
    void close_step(regulator_line& line, const step_values& v, uint32_t lower);
    void receive_control(regulator_line& line, const step_values& v);
    void every_32_slots(regulator_line& line, const step_values& v);
    const rtt_tab* tx_table() const;
    const rtt_tab* rx_table() const;
};

// The rate (bytes/s) of a slot's byte count.
inline uint32_t slot_rate(uint64_t bytes)
{
    return uint32_t((bytes * 1'000'000) >> 20);
}
