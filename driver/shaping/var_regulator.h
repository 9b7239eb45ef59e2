// var_regulator.h: the send-speed regulator of a port: once per slot it
// reads the line's delay above its minimum, splits it between the two
// directions and sets the send speed (open, close, bounce, hold) and the
// receive-window change; the line figures come from the port's keeper.
#pragma once

#include <cstdint>
#include <string>

#include "driver/measure/regulator_base.h"

struct rtt_tab;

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


class var_regulator final : public regulator_base {
public:
    // kind2: the cooperative kind (its rtt tables and hold times).
    // speed_home: where the send speed lives (null: the regulator's own).
    var_regulator(regulator_port* port, bool kind2, const regulator_line& line, uint32_t* speed_home = nullptr);

    void regulator_step(regulator_line& line) override;
    void reset_speed() override;
    void reset_state() override;
    bool is_settled(const regulator_line& line) const override;
    void print(cl::tracer* out, const regulator_line& line) const override;
    void print_pairs(std::string& out, const regulator_line& line) const override;
    void auto_delays(const regulator_line& line) override;
    void end_rx_regulation() override;
    void start_rx_regulation(regulator_line& line) override;
    void rx_connection_opens(regulator_line& line) override;
    uint32_t rx_target_delay(const regulator_line& line) const override;
    uint32_t calibrated(const regulator_line& line) const override;
    void status_table(cl::jformat& out, const regulator_line& line) const override;
    void load(cl::cached_ini& ini, std::u16string_view section) override;
    void save(cl::cached_ini& ini, std::u16string_view section, bool flush) const override;
    void register_vars(var_table& table) override;
    void unregister_vars(var_table& table) override;

    // The state word of the last step's send control ("bounce", "close", ...).
    const char* state = "";

    bool kind2;
    uint32_t min_speed = 4000, tx_bounce_cnt = 0;
    uint32_t tx_width = 5000, tx_delay = 10'000, rx_width = 5000, rx_delay = 20'000;   // µs
    bool delay_auto = true;
    // Reception was regulated on a loaded slot: a download filled the line,
    // so maxrx is its receive rate and no longer the calibration's guess.
    bool rx_line_filled = false;
    uint32_t rx_quiet = 0;
    uint32_t factor = 10'000;
    uint32_t idle_min_rtt = 0xFFFFFFFF;
    int32_t hold = 0;
    uint32_t high_mark = 0, low_mark = 0xFFFFFFFF, open_mark = 0;
    int32_t hold_base = 10;
    bool tx_busy = false, rx_busy = false, idle_seen = false, big_jump = false, had_traffic = false,
         closing = false;
    uint32_t prev_speed = 0;
    uint32_t trace_rows = 255;   // trace lines since the last header
    uint32_t trace_layout = 0;   // 1, or 3 with the LAN columns

private:
    struct step_values;
    void split_delay(const regulator_line& line, step_values& v) const;
    void request_pings(const regulator_line& line, const step_values& v);
    void send_control(regulator_line& line, const step_values& v);
    void close_step(regulator_line& line, const step_values& v, uint32_t lower);
    void receive_control(regulator_line& line, step_values& v);
    // The send speed has found the line (or is not regulated).
    bool tx_settled(const regulator_line& line) const;
    void every_32_slots(regulator_line& line, const step_values& v);
    // The step's line in the port's performance trace (while "perf" is on),
    // under a header every nine lines or when the LAN columns come or go.
    void trace_step(const regulator_line& line, const step_values& v);
    const rtt_tab* tx_table() const;
    const rtt_tab* rx_table() const;
};

// The short text of a send speed (bytes/s) in the status lines, status
// members and trace columns.
std::string regulator_speed_text(uint32_t rate);
