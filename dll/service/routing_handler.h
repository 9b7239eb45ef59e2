// routing_handler.h: the routing handler that tells the driver, whenever the
// system's routing changes, the paths towards the ping destinations.
#pragma once

namespace velkond {

// Creates the handler (its first run follows at once), registers the IP
// change notifications and schedules the driver-open job.
void start_routing();
// Cancels the handler's job and notifications and deletes it.
void stop_routing_handler();

}  // namespace velkond
