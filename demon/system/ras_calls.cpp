// ras_calls.cpp: late-bound dial-up calls, each bound once per process.
#include "demon/system/ras_calls.h"

#include "common/dll/dll_cache.h"

namespace demon {

// Forwards dial-up calls to functions looked up by name at run time. Each wrapper keeps its
// binding in a function-local static, so the binding object is built once, on the first call, and
// concurrent first calls wait for it. When no function pointer comes back, the wrapper returns
// error_ras_unavailable and leaves the caller's buffers and counts unwritten.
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

// list_ras_connections grows its buffer on 603 and 8; the 120 given for an absent function is
// neither, so that loop stops at its first pass and answers false.
uint32_t ras_enum_connections(ras_conn_w* connections, uint32_t* bytes, uint32_t* count)
{
    using fn = uint32_t(ras_conn_w*, uint32_t*, uint32_t*);
    static cl::static_dll_func bound(u"RASAPI32.DLL", "RasEnumConnectionsW");
    fn* f = bound.as<fn>();
    return f ? f(connections, bytes, count) : error_ras_unavailable;
}

uint32_t ras_hang_up(void* connection)
{
    using fn = uint32_t(void*);
    static cl::static_dll_func bound(u"RASAPI32.DLL", "RasHangUpW");
    fn* f = bound.as<fn>();
    return f ? f(connection) : error_ras_unavailable;
}

// Differs from ras_hang_up just in the export it binds; the handle is passed through unchanged.
uint32_t ras_hang_up_a(void* connection)
{
    using fn = uint32_t(void*);
    static cl::static_dll_func bound(u"RASAPI32.DLL", "RasHangUpA");
    fn* f = bound.as<fn>();
    return f ? f(connection) : error_ras_unavailable;
}

uint32_t ras_get_connect_status(void* connection, ras_conn_status_w* status)
{
    using fn = uint32_t(void*, ras_conn_status_w*);
    static cl::static_dll_func bound(u"RASAPI32.DLL", "RasGetConnectStatusW");
    fn* f = bound.as<fn>();
    return f ? f(connection, status) : error_ras_unavailable;
}

}  // namespace demon
