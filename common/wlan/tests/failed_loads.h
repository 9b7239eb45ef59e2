// failed_loads.h: clears the failed library loads that the process's library
// cache keeps, so that the WLAN tests start alike whatever ran before them.
#pragma once

#include <iterator>
#include <mutex>

#include "common/dll/dll_cache.h"

namespace wlan_test {

// A library that failed to load stays in the cache for as long as the
// bindings that met the failure hold it, and those keep their reference: a
// test without the library would leave every later binding failed.
inline void forget_failed_loads()
{
    cl::dll_cache& cache = cl::process_dll_cache();
    std::lock_guard guard(cache.lock);
    for (auto it = cache.entries.begin(); it != cache.entries.end();)
        it = it->second.module ? std::next(it) : cache.entries.erase(it);
}

}  // namespace wlan_test
