// device.h: the control device of a filter driver (NdisRegisterDeviceEx):
// a named device and its link, whose requests go to the dispatch routines
// the driver lists, and its removal.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ndis/status.h"
#include "platform/nt/io.h"

namespace ndis {

inline constexpr uint8_t object_type_device_object_attributes = 0x85;
inline constexpr uint8_t device_object_attributes_revision_1 = 1;
inline constexpr uint16_t sizeof_device_object_attributes_revision_1 = 56;

// A dispatch routine of the driver, by major function.
using driver_dispatch = nt::status (*)(nt::device_object* device, nt::irp* request);

struct device_object_attributes {
    object_header header;
    std::u16string device_name;       // "\Device\X"
    std::u16string symbolic_name;     // "\DosDevices\X"
    // One entry per major function (nt::irp_major_count); null entries are
    // refused as invalid requests. Copied at registration.
    const driver_dispatch* major_functions = nullptr;
    uint32_t extension_size = 0;
    std::u16string default_sddl;      // who may open the device
    const void* device_class_guid = nullptr;
};

// Creates the device and its link. Refused: a filter driver handle that is
// not registered (invalid_parameter), a header that is not revision 1 of
// the attributes or no dispatch table (bad_characteristics); the device's
// or the link's name in use gives that status (object_name_collision) and
// leaves nothing behind.
status register_device(handle filter_driver_handle, const device_object_attributes& attributes,
                       nt::device_object** device, handle* device_handle);
// Deletes the link and the device.
void deregister_device(handle device_handle);

// The access rule a registered device was given (empty when the handle is
// not a device of ours).
std::u16string device_sddl(handle device_handle);
// Devices registered now (for nthost's report at exit and for tests).
uint32_t registered_device_count();

}  // namespace ndis
