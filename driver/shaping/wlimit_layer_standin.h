// wlimit_layer_standin.h: the receive-window limiting layer of a port's chain until it is built:
// packets and indications pass unchanged and no command word is its own.
#pragma once

#include "driver/shaping/chain_layer_standin.h"

class ts_wlimit final : public passthrough_layer {
public:
    uint8_t enabled = 1;                 // the "module wlimit" switch
    cl::tracer* stats_tracer = nullptr;  // the "wperf" display
    bool switched_on() const { return enabled != 0; }
    void print_rwin() {}
    void share_step(uint32_t) {}
};
