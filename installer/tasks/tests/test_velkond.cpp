// test_velkond.cpp: a stand-in for velkond's install exports, built as a
// loadable library that the tests copy into an install folder as
// velkond.dll. Each export hands its arguments to the behaviour the test
// set: through test_velkond_set_behaviour on this copy, else through the
// pointer test_velkond_behaviour that a test program exports (for copies the
// program loads through the code under test), else the code of the
// environment variable "TEST_VELKOND_<export>", else that of
// "SETUP_TEST_VELKOND_CODE" (programs the test starts), else 1.
#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using behaviour_fn = uint32_t(const char* export_name, const char16_t* dir, const char16_t* log, uint64_t caller);
behaviour_fn* behaviour = nullptr;

uint32_t answer(const char* export_name, const char16_t* dir, const char16_t* log, uint64_t caller)
{
    behaviour_fn* f = behaviour;
    if (!f) {
        auto** exported = static_cast<behaviour_fn**>(dlsym(RTLD_DEFAULT, "test_velkond_behaviour"));
        if (exported) f = *exported;
    }
    if (f) return f(export_name, dir, log, caller);
    const char* code = std::getenv((std::string("TEST_VELKOND_") + export_name).c_str());
    if (!code) code = std::getenv("SETUP_TEST_VELKOND_CODE");
    return code ? uint32_t(std::strtoul(code, nullptr, 10)) : 1;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void test_velkond_set_behaviour(behaviour_fn* f)
{
    behaviour = f;
}

__attribute__((visibility("default"))) uint32_t install_driver_ex(const char16_t* dir, const char16_t* log,
                                                                 uint64_t caller)
{
    return answer("install_driver_ex", dir, log, caller);
}

__attribute__((visibility("default"))) uint32_t uninstall_driver_ex(const char16_t* log, uint64_t caller)
{
    return answer("uninstall_driver_ex", nullptr, log, caller);
}

}
