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
    // What the scheduler layer is handed (credit caps in µs, the byte limit
    // of one class queue) and what it writes (bytes queued in the regular
    // set, port credit beyond its cap in µs).
    uint32_t port_credit_max = 15000;
    uint32_t class_credit_max = 1000000;
    uint32_t queue_limit = 0x7FFFFFFF;
    uint32_t queued_bytes = 0;
    uint32_t credit_overflow = 0;
    // The connection status text of the port (none without line data).
    std::string connection_status_json(uint32_t, bool, bool) const { return {}; }
};
class meta_pinger : public standin_layer {};
