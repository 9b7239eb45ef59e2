// module.cpp: the image entry of the driver korvalune6, the one symbol the
// loader looks up: it starts the driver and, when the start fails, runs the
// exit list so that nothing of the image stays behind.
#include "driver/common/runtime.h"
#include "driver/module/driver_start.h"
#include "platform/host/driver_object.h"

extern "C" __attribute__((visibility("default"))) nt::status driver_entry_wrapper(
    host::driver_object* driver, const nt::unicode_string* registry_path)
{
    nt::status st = driver_init(driver, registry_path);
    if (!nt::success(st))
        rt::run_exit_callbacks();
    return st;
}
