// config_object.cpp: loading the program's own type library and the
// registration of the configuration object's class object.
#include "demon/automation/config_object.h"

#include <mutex>
#include <string>

#include "platform/com/local_server.h"
#include "platform/win32/file/file.h"
#include "platform/win32/file/folders.h"

namespace demon {

namespace {

// Keeps one type library and one class object for the whole run and publishes the configuration
// object through them. Registration comes before typed_setup is used for other objects, since that
// takes the library from the class object. The mutex guards only the cached library, not
// registration or revocation.
std::mutex cache_lock;
com::itype_lib* cached_library = nullptr;   // keeps its own reference for the run

}  // namespace

cl::class_factory<config_dispatch>& config_class_object()
{
    static cl::class_factory<config_dispatch> factory;
    return factory;
}

com::itype_lib* load_own_type_library()
{
    std::lock_guard guard(cache_lock);
    if (!cached_library) {
        link_type_library_resource();
        char16_t own[win::max_path] = {};
        const uint32_t length = win::get_module_file_name_w(nullptr, own, win::max_path);
        const std::u16string path = std::u16string(own, length) + u"\\1";
        if (com::failed(com::load_type_lib(path.c_str(), &cached_library))) cached_library = nullptr;
    }
    // The cache keeps the reference from loading, so each caller gets one more and has to release
    // it.
    if (cached_library) cached_library->add_ref();
    return cached_library;
}

void register_config_object()
{
    cl::class_factory<config_dispatch>& factory = config_class_object();
    auto* object = new config_dispatch;
    // Set before typed_setup below, which copies the library from the factory into the object.
    factory.type_library = load_own_type_library();
    factory.object = object;
    object->add_ref();
    // Taken after add_ref, so the baseline includes the factory's own reference.
    object->baseline_count = object->references();
    typed_setup(object, iid_ikezconfig, false);
    com::co_register_class_object(iid_ikezconfig, &factory, com::clsctx_local_server, com::regcls_multipleuse,
                                  factory.cookie);
}

void revoke_config_object()
{
    cl::class_factory<config_dispatch>& factory = config_class_object();
    // Revoked first, so that COM hands out no new references while the parts are released.
    // Clearing each field makes a second call harmless.
    if (factory.cookie != 0) {
        com::co_revoke_class_object(factory.cookie);
        factory.cookie = 0;
    }
    if (factory.object) {
        factory.object->release();
        factory.object = nullptr;
    }
    if (factory.type_library) {
        factory.type_library->release();
        factory.type_library = nullptr;
    }
}

}  // namespace demon
