// measure_layers_standin.h: stands in for the line measurement layers of a
// port's chain (statistics keeper with the line parameters, pinger) until
// they are built.
#pragma once

#include <cstdint>
#include <string>

namespace cl {
class tracer;
}

// The line parameters and the pinger of a port until they are built: no
// command word is theirs and their settings are off.
class standin_layer {
public:
    bool command(const char16_t* text, cl::tracer* out);
    void shutdown() {}
};
class stat_keeper : public standin_layer {
public:
    uint32_t max_acked_tx_speed = 0;   // bit/s
    uint32_t max_rx_speed = 0;
    bool inhibit_bridged = false;
    bool net_talk = false;
    // Statistics displays switched by the port commands.
    uint8_t perf_display = 0;
    uint8_t window_display = 0;
    uint8_t header_counter = 0;
    cl::tracer* stats_tracer = nullptr;
    cl::tracer* class_tracer = nullptr;
    // Line figures that the receive-window limiter reads (bytes/s, µs) and
    // the receive-window statistics it writes for the current slot.
    uint32_t maxrx = 0;
    uint32_t maxtxraw = 0;
    uint32_t mindelay = 0;
    uint32_t avg_limited_window = 0;
    bool win_valid = false;
    bool rx_regulating = false;   // reception regulated (the regulator's state)
    bool coop_mode = false;
    uint32_t limited_cons = 0;
    uint64_t rwin_bytes = 0, rwin_reduced_bytes = 0;
    uint64_t limited_window_sum = 0;     // advertised windows seen by received data
    uint32_t limited_window_count = 0;
    uint32_t limited_window_max_count = 0;   // largest count of one connection
    uint64_t limited_rx_bytes = 0;       // IP bytes received on limited connections
    uint64_t window_measure_sum = 0;     // stack windows of sent segments
    uint32_t window_measure_count = 0;
    // What the LAN peer exchange publishes: the history's window, its 32
    // slot summaries (ten fields each, slot first_slot oldest), the
    // estimator's method and the regulator's kind.
    uint32_t window_start = 0, unacked_carry = 0, latest_time = 0;
    uint32_t first_slot = 0;
    uint32_t slot_summaries[32][10] = {};
    uint8_t estimator_method = 0;
    uint8_t reg_id = 0;
    uint32_t max_net_talker = 0;
    // The connection status text of the port (none without line data).
    std::string connection_status_json(uint32_t, bool, bool) const { return {}; }
};
class meta_pinger : public standin_layer {};
