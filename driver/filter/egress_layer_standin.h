// egress_layer_standin.h: the egress layer of a port's chain until it is built:
// packets and indications pass unchanged and no command word is its own.
#pragma once

#include "driver/filter/chain_layer_standin.h"

class ts_egress final : public passthrough_layer {
};
