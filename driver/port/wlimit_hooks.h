// wlimit_hooks.h: what the receive-window limiter of a port's chain uses of
// the port: the packet builder, the chain's head and its serializer.
#pragma once

#include <memory>

#include "driver/shaping/ts_wlimit.h"

class port_chain;

std::unique_ptr<wlimit_port> make_wlimit_hooks(port_chain* chain);
