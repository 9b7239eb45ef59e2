// pinger_hooks.h: what the pinger of a port's chain uses of the port: the
// packet builder, the chain's top, its serializer and command chain.
#pragma once

#include <memory>

#include "driver/measure/pinger.h"

class port_chain;

std::unique_ptr<pinger_port> make_pinger_hooks(port_chain* chain);
