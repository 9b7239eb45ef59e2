// routing_handler.cpp: the routing handler's life: start and stop.
#include "dll/service/routing_handler.h"

#include "dll/service/driver_link.h"

namespace velkond {

void start_routing() { schedule_driver_open(0); }

void stop_routing_handler() {}

}  // namespace velkond
