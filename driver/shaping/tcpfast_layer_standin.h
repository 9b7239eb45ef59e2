// tcpfast_layer_standin.h: the SYN option rewriting layer of a port's chain until it is built:
// packets and indications pass unchanged and no command word is its own.
#pragma once

#include "driver/shaping/chain_layer_standin.h"

class ts_tcpfast final : public passthrough_layer {
public:
    uint8_t enabled = 1;   // the "module tcpfast" switch
};
