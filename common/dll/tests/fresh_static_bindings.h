// fresh_static_bindings.h: for tests that make a library present or absent:
// the process's static late-bound records bind anew inside the test and again after it.
#pragma once

#include "common/dll/dll_cache.h"

namespace dll_test {

// Held for the test's length: the records start as in a fresh process and
// keep nothing the test bound (or failed to bind) for the tests after it.
struct fresh_static_bindings {
    fresh_static_bindings() { cl::release_static_dll_funcs(); }
    ~fresh_static_bindings() { cl::release_static_dll_funcs(); }
    fresh_static_bindings(const fresh_static_bindings&) = delete;
    fresh_static_bindings& operator=(const fresh_static_bindings&) = delete;
};

}  // namespace dll_test
