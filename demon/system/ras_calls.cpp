// ras_calls.cpp: late-bound dial-up calls, each bound once per process.
#include "demon/system/ras_calls.h"

#include "common/dll/dll_cache.h"

namespace demon {

uint32_t ras_dial(const void* extensions, const char16_t* phone_book, void* dial_params, uint32_t notifier_type,
                  void* notifier, void** connection)
{
    using fn = uint32_t(const void*, const char16_t*, void*, uint32_t, void*, void**);
    static cl::static_dll_func bound(u"RASAPI32.DLL", "RasDialW");
    fn* f = bound.as<fn>();
    return f ? f(extensions, phone_book, dial_params, notifier_type, notifier, connection) : error_ras_unavailable;
}

uint32_t ras_get_entry_dial_params(const char16_t* phone_book, void* dial_params, int32_t* password_given)
{
    using fn = uint32_t(const char16_t*, void*, int32_t*);
    static cl::static_dll_func bound(u"RASAPI32.DLL", "RasGetEntryDialParamsW");
    fn* f = bound.as<fn>();
    return f ? f(phone_book, dial_params, password_given) : error_ras_unavailable;
}

}  // namespace demon
