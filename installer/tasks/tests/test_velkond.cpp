// test_velkond.cpp: a stand-in for velkond's install exports, built as a
// loadable library that the tests copy into an install folder as
// velkond.dll. Each export hands its arguments to the behaviour the test
// set through test_velkond_set_behaviour, which answers the result code;
// without one (in a program the test starts) each export answers the number
// in SETUP_TEST_VELKOND_CODE, else 1.
#include <cstdint>
#include <cstdlib>

namespace {

using behaviour_fn = uint32_t(const char* export_name, const char16_t* dir, const char16_t* log, uint64_t caller);
behaviour_fn* behaviour = nullptr;

uint32_t unset_answer()
{
    const char* code = std::getenv("SETUP_TEST_VELKOND_CODE");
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
    return behaviour ? behaviour("install_driver_ex", dir, log, caller) : unset_answer();
}

__attribute__((visibility("default"))) uint32_t uninstall_driver_ex(const char16_t* log, uint64_t caller)
{
    return behaviour ? behaviour("uninstall_driver_ex", nullptr, log, caller) : unset_answer();
}

}
