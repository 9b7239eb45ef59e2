// driver_start.h: the driver's outer shell: its start from the image entry
// (driver_init, driverentry), its unload routine, the two dispatch routines
// of the control device with the device I/O control table (declared in
// device_dispatch.h), and the named kernel-user shares it creates at start
// (start_shares.h).
#pragma once

#include <cstdint>
#include <string>

#include "platform/host/driver_object.h"
#include "platform/nt/io.h"
#include "platform/nt/object.h"

#include "driver/control/device_dispatch.h"
#include "driver/control/start_shares.h"

// STATUS_DRIVER_UNABLE_TO_LOAD: a start refused by the driver itself.
inline constexpr nt::status status_driver_unable_to_load = nt::status(int32_t(0xC000026C));

// Called by the image entry: builds the static objects, runs driverentry and
// leaves the reason of a failed start in the service key's `load_log`.
nt::status driver_init(host::driver_object* driver, const nt::unicode_string* registry_path);
// The start proper; a refusal appends its reason to load_log.
nt::status driverentry(host::driver_object* driver, const std::u16string& registry_path, std::string& load_log);

// The serialisation of Unload: a synchronisation event, signalled while no
// unload runs. Built by its static initialiser.
void unload_lock_init();
