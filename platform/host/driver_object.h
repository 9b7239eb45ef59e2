// driver_object.h: the driver object that the OS loader makes for a driver
// image and hands to its entry point, with the unload routine the driver
// sets in it, and the entry point's exported name and type.
#pragma once

#include <cstdint>
#include <string>

#include "platform/nt/object.h"
#include "platform/nt/status.h"

namespace host {

struct driver_object;
using driver_unload_routine = void (*)(driver_object* driver);
// The image entry: the driver object and the driver's service key
// ("\Registry\Machine\SYSTEM\CurrentControlSet\Services\<name>").
using driver_entry_routine = nt::status (*)(driver_object* driver, const nt::unicode_string* registry_path);
// The symbol the loader looks the entry up by.
inline constexpr const char* driver_entry_symbol = "driver_entry_wrapper";

struct driver_object {
    std::u16string name;                    // "\Driver\<service name>"
    void* image_base = nullptr;             // where the image is mapped
    uint32_t image_size = 0;
    driver_unload_routine unload = nullptr; // set by the driver; called once at unload
};

}  // namespace host
