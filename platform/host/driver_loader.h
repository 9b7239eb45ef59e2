// driver_loader.h: the OS loader's part for one driver: map the image, list
// it among the loaded kernel modules, call its entry point with a driver
// object and the service key, and at the end call the unload routine the
// driver set and unmap the image.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/host/driver_object.h"
#include "platform/nt/status.h"

namespace host {

class driver_loader {
public:
    driver_loader() = default;
    // Unloads a driver that is still loaded.
    ~driver_loader();
    driver_loader(const driver_loader&) = delete;
    driver_loader& operator=(const driver_loader&) = delete;

    // Loads the image file (a shared object) and runs its entry. The image
    // is listed under its Windows path ("\SystemRoot\...\korvalune6.sys").
    // A failed entry leaves nothing loaded and gives its status; an image
    // that cannot be mapped or has no entry gives image_not_loadable with
    // the reason in error.
    nt::status load(const std::filesystem::path& file, std::u16string_view windows_path, std::u16string_view service,
                    std::string& error);
    // The driver's unload routine (when it set one), then the image goes.
    void unload();
    // Only the unload routine, once: the image stays mapped, as it does on
    // the home platform while handles of the driver's devices are open, so
    // that their cleanup and close still reach its dispatch routines. unload
    // unmaps it later.
    void call_unload_routine();

    bool loaded() const { return image != nullptr; }
    driver_object& driver() { return object; }

    // What load gives for an image that cannot be mapped or has no entry.
    static constexpr nt::status image_not_loadable = nt::status(int32_t(0xC000007B));   // invalid image format

private:
    void forget_image();

    void* image = nullptr;
    std::string module_path;   // as listed among the loaded modules
    driver_object object;
};

}  // namespace host
