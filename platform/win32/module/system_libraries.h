// system_libraries.h: small system libraries of every machine that the
// programs bind late: COMCTL32.DLL (its DllGetVersion answers 6.10),
// DNSAPI.DLL (DnsFlushResolverCache), PSAPI.DLL (EnumProcessModules,
// GetModuleFileNameExW of sysinfo/psapi.h) and SRCLIENT.DLL
// (system_restore.h). They are present from the first library load of the
// process on; tests may take them away.
#pragma once

#include <cstdint>

namespace win {

struct dllversioninfo {
    uint32_t size = sizeof(dllversioninfo);
    uint32_t major = 0, minor = 0, build = 0, platform_id = 0;
};
using dll_get_version_fn = int32_t(dllversioninfo*);   // an HRESULT, 0 on success
using dns_flush_resolver_cache_fn = bool();

// Idempotent.
void add_system_libraries();
// How often DnsFlushResolverCache ran in this process.
uint32_t dns_cache_flushes();

}  // namespace win
