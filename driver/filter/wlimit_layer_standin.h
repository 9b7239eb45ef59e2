// wlimit_layer_standin.h: the receive-window limiting layer of a port's chain until it is built:
// packets and indications pass unchanged and no command word is its own.
#pragma once

#include "driver/filter/chain_layer_standin.h"

class ts_wlimit final : public passthrough_layer {
public:
    bool switched_on() const { return false; }
    void print_rwin() {}
    void share_step(uint32_t) {}
};
