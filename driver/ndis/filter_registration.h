// filter_registration.h: the driver's registration with NDIS as a
// lightweight filter and the creation of its control device, and their
// removal at unload.
#pragma once

#include <cstdint>
#include <string>

#include "platform/host/driver_object.h"
#include "platform/ndis/filter_driver.h"
#include "platform/ndis/status.h"
#include "platform/nt/io.h"

// The filter's names; the driver package's INF must give the same.
inline constexpr const char16_t* filter_friendly_name = u"Korvalune for faster Internet with Traffic Shaping";
inline constexpr const char16_t* filter_unique_name = u"{5B1D7C92-3E4A-4F60-9A2B-C8D417E60F35}";
inline constexpr const char16_t* filter_service_name = u"korvalune";
// The control device and its link; user mode opens "\\.\korvalune$d".
inline constexpr const char16_t* control_device_name = u"\\Device\\Korvalune$d";
inline constexpr const char16_t* control_link_name = u"\\DosDevices\\Korvalune$d";
// Generic read and write for built-in administrators and authenticated users.
inline constexpr const char16_t* control_device_sddl = u"D:P(A;;GRGW;;;BA)(A;;GRGW;;;AU)";

// Kept from registration to deregistration.
struct filter_globals {
    host::driver_object* driver = nullptr;
    ndis::handle filter_driver_handle = nullptr;
    ndis::handle device_handle = nullptr;         // null while no control device is registered
    nt::device_object* device_object = nullptr;
    bool ndis_630_or_later = false;               // read by the NBL store and the NBL dump
};
extern filter_globals the_filter;

// The minor NDIS version the filter registers with on a system of this
// version (major * 100 + minor): 40 from 6.3 on, 30 on 6.2, else 20.
uint8_t filter_minor_ndis_version(uint32_t os_version);

// Registers the filter driver, then the control device; a failed device
// registration takes the filter registration back. 0 or the failure status.
// The filter's registration record: its names, versions and every handler.
ndis::filter_driver_characteristics filter_characteristics(uint8_t minor_ndis_version);
nt::status register_filter(host::driver_object* driver);
// At most one control device; a second call while one exists does nothing.
nt::status register_device6(const char16_t* device_name, const char16_t* link_name);
// Unload: tells user mode (unload_event), removes the control device when no
// handle of it is open, deregisters the filter driver.
void deregister_device6();
