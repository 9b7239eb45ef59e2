// scheduler_layer_standin.h: the scheduler layer of a port's chain until it is built:
// packets and indications pass unchanged and no command word is its own.
#pragma once

#include "driver/filter/chain_layer_standin.h"

class ts_schedule final : public passthrough_layer {
};
