// test_velkond.cpp: a stand-in for velkond's install exports, built as a
// loadable library that the tests copy into an install folder as
// velkond.dll. Each export hands its arguments to the behaviour the test
// set through test_velkond_set_behaviour, which answers the result code.
#include <cstdint>

namespace {

using behaviour_fn = uint32_t(const char* export_name, const char16_t* dir, const char16_t* log, uint64_t caller);
behaviour_fn* behaviour = nullptr;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void test_velkond_set_behaviour(behaviour_fn* f)
{
    behaviour = f;
}

__attribute__((visibility("default"))) uint32_t install_driver_ex(const char16_t* dir, const char16_t* log,
                                                                 uint64_t caller)
{
    return behaviour ? behaviour("install_driver_ex", dir, log, caller) : 1;
}

__attribute__((visibility("default"))) uint32_t uninstall_driver_ex(const char16_t* log, uint64_t caller)
{
    return behaviour ? behaviour("uninstall_driver_ex", nullptr, log, caller) : 1;
}

}
