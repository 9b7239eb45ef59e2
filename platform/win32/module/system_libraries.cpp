// system_libraries.cpp: the in-process COMCTL32.DLL, DNSAPI.DLL and PSAPI.DLL,
// and the moment SRCLIENT.DLL becomes present.
#include "platform/win32/module/system_libraries.h"

#include <atomic>
#include <mutex>

#include "platform/win32/module/system_restore.h"
#include "platform/win32/module/virtual_library.h"
#include "platform/win32/sysinfo/psapi.h"

namespace win {
namespace {

std::atomic<uint32_t> flushes{0};

int32_t comctl32_get_version(dllversioninfo* info)
{
    if (!info || info->size < sizeof(dllversioninfo)) return int32_t(0x80070057);   // E_INVALIDARG
    info->major = 6;
    info->minor = 10;
    info->build = 19041;
    info->platform_id = 2;   // Windows NT
    return 0;
}

// The host resolver keeps no cache of its own that a program could empty.
bool dns_flush_resolver_cache()
{
    ++flushes;
    return true;
}

}  // namespace

void add_system_libraries()
{
    static std::once_flag once;
    std::call_once(once, [] {
        add_virtual_library_exports(system_library_path(u"COMCTL32.DLL"),
                                    {{"DllGetVersion", reinterpret_cast<void*>(&comctl32_get_version)}});
        add_virtual_library_exports(system_library_path(u"DNSAPI.DLL"),
                                    {{"DnsFlushResolverCache", reinterpret_cast<void*>(&dns_flush_resolver_cache)}});
        add_virtual_library_exports(system_library_path(u"PSAPI.DLL"),
                                    {{"EnumProcessModules", reinterpret_cast<void*>(&enum_process_modules)},
                                     {"GetModuleFileNameExW", reinterpret_cast<void*>(&get_module_file_name_ex_w)}});
        add_system_restore_library();
    });
}

uint32_t dns_cache_flushes()
{
    return flushes;
}

}  // namespace win
