// driver_start.h: the driver's outer shell: its start from the image entry
// (driver_init, driverentry), its unload routine, the two dispatch routines
// of the control device with the device I/O control table, and the named
// kernel-user shares it creates at start.
#pragma once

#include <cstdint>
#include <string>

#include "platform/host/driver_object.h"
#include "platform/nt/io.h"
#include "platform/nt/object.h"

namespace cl {
class sh_event;
}
class sh_queue;

// STATUS_DRIVER_UNABLE_TO_LOAD: a start refused by the driver itself.
inline constexpr nt::status status_driver_unable_to_load = nt::status(int32_t(0xC000026C));

// Called by the image entry: builds the static objects, runs driverentry and
// leaves the reason of a failed start in the service key's `load_log`.
nt::status driver_init(host::driver_object* driver, const nt::unicode_string* registry_path);
// The start proper; a refusal appends its reason to load_log.
nt::status driverentry(host::driver_object* driver, const std::u16string& registry_path, std::string& load_log);
// The unload routine: takes the filter and the device down, then runs the
// exit list.
void Unload(host::driver_object* driver);

// Create, close and every other major function but device control.
nt::status dispatch_irp(nt::device_object* device, nt::irp* request);
// Device control: the control-code table.
nt::status dispatch_ioctl(nt::device_object* device, nt::irp* request);

// The shares other parts of the driver use; null until driverentry made them
// (and again after unload).
extern cl::sh_event* bind_event;
extern cl::sh_event* wan_arp_event;
extern cl::sh_event* wan_arp_event_v6;
extern cl::sh_event* unload_event;
extern cl::sh_event* tcpview_event;
extern cl::sh_event* ping_event;
extern cl::sh_event* no_ping_event;
extern cl::sh_event* event4;
extern cl::sh_event* send_usage_event;
extern sh_queue* ping_q;

// Signal callbacks of the shares "set_bind_event" and "set_no_ping" (the
// pinger also calls the second): set the event when it exists.
void signal_bind_event(void* context);
void signal_no_ping_event(void* context);

// The serialisation of Unload: a synchronisation event, signalled while no
// unload runs. Built by its static initialiser.
void unload_lock_init();
