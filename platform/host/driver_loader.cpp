// driver_loader.cpp: a driver image is a shared object opened with dlopen;
// its place in memory comes from the dynamic linker's list of objects.
#include "platform/host/driver_loader.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>

#include "platform/host/image_path.h"
#include "platform/machine/text.h"
#include "platform/nt/process.h"

namespace host {
namespace {
// Maps a driver's shared object, runs its entry and later its unload routine, and keeps the system
// module list in step with the mapping. load finds the entry symbol, measures the image that holds
// it, lists the module and then calls the entry. A non-null image handle counts as loaded, and
// forget_image is the common way back to the unloaded state.
struct image_span {
    const void* base;
    uint32_t size = 0;
};

// The extent of the loaded object that starts at span.base.
int measure(dl_phdr_info* info, size_t, void* data)
{
    auto* span = static_cast<image_span*>(data);
    // dlpi_addr is the load bias, equal to the base from dladdr when the first segment starts at
    // address 0. Returning 0 goes on to the next object; without a match the size stays 0.
    if (reinterpret_cast<const void*>(info->dlpi_addr) != span->base)
        return 0;
    uint64_t end = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i)
        if (info->dlpi_phdr[i].p_type == PT_LOAD)
            end = std::max<uint64_t>(end, info->dlpi_phdr[i].p_vaddr + info->dlpi_phdr[i].p_memsz);
    span->size = uint32_t(std::min<uint64_t>(end, UINT32_MAX));
    return 1;
}
}  // namespace

driver_loader::~driver_loader()
{
    if (loaded())
        unload();
}

nt::status driver_loader::load(const std::filesystem::path& file, std::u16string_view windows_path,
                               std::u16string_view service, std::string& error)
{
    if (loaded()) {
        error = "a driver is loaded already";
        return nt::status::object_name_collision;
    }
    image = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!image) {
        const char* why = dlerror();
        error = why ? why : "dlopen failed";
        return image_not_loadable;
    }
    auto entry = reinterpret_cast<driver_entry_routine>(dlsym(image, driver_entry_symbol));
    Dl_info where{};
    if (!entry || !dladdr(reinterpret_cast<void*>(entry), &where)) {
        error = std::string(driver_entry_symbol) + " not found in " + file.string();
        forget_image();
        return image_not_loadable;
    }
    image_span span{where.dli_fbase};
    dl_iterate_phdr(measure, &span);

    object = driver_object{};
    object.name = u"\\Driver\\" + std::u16string(service);
    object.image_base = where.dli_fbase;
    object.image_size = span.size;
    machine::to_utf8(windows_path, module_path);
    // Listed before the entry runs, so the driver's start code already belongs to a known module.
    nt::register_system_module(module_path, object.image_base, object.image_size);

    nt::owned_unicode_string registry_path(service_key_path(service));
    nt::status st = entry(&object, registry_path.get());
    if (!nt::success(st)) {
        // A driver whose entry failed has undone its start; it gets no unload.
        forget_image();
        // The routine's address lay in the image just closed.
        object.unload = nullptr;
    }
    return st;
}

void driver_loader::unload()
{
    if (!loaded())
        return;
    call_unload_routine();
    forget_image();
}

void driver_loader::call_unload_routine()
{
    if (!loaded() || !object.unload)
        return;
    driver_unload_routine routine = object.unload;
    // Cleared before the call, so that unload after an earlier call_unload_routine does not run it
    // twice.
    object.unload = nullptr;
    routine(&object);
}

void driver_loader::forget_image()
{
    // The path is still empty when load gives up before listing the image, and then there is
    // nothing to take off the list.
    if (!module_path.empty())
        nt::unregister_system_module(module_path);
    module_path.clear();
    dlclose(image);
    image = nullptr;
}

}  // namespace host
