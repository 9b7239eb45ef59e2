// fake_velkond.cpp: a stand-in for velkond's exports that kez calls, built
// as a loadable library for the tests: each export says on standard output
// what it was given.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace {

std::string narrow(const char16_t* text)
{
    std::string out;
    for (; text && *text; ++text)
        out += *text < 0x80 ? char(*text) : '?';
    return out;
}

void words(const char* name, uint32_t count, const char16_t* const* list)
{
    std::printf("%s %u%s", name, count, list ? "" : " null");
    for (uint32_t i = 0; list && i < count; ++i)
        std::printf(" %s", narrow(list[i]).c_str());
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void dump_connections()
{
    std::printf("dump_connections\n");
    std::fflush(stdout);
}

__attribute__((visibility("default"))) void calibrate_burst(uint32_t count, const char16_t* const* list)
{
    words("calibrate_burst", count, list);
}

__attribute__((visibility("default"))) uint8_t calibrate_file(uint32_t count, const char16_t* const* list)
{
    words("calibrate_file", count, list);
    return uint8_t(0x100 + 40 + count);   // only the low byte arrives
}

__attribute__((visibility("default"))) uint32_t install_driver_ex(const char16_t* folder, const char16_t* log,
                                                                 uint64_t caller)
{
    std::printf("install_driver_ex %s %s %d\n", narrow(folder).c_str(), narrow(log).c_str(), caller != 0);
    std::fflush(stdout);
    return 7;
}

// A removal that asks for a restart of the machine (result 2), or the
// result that the file "fake_install_result" beside the trace names.
__attribute__((visibility("default"))) uint32_t uninstall_driver_ex(const char16_t* log, uint64_t caller)
{
    std::printf("uninstall_driver_ex %s %d\n", narrow(log).c_str(), caller != 0);
    std::fflush(stdout);
    unsigned result = 2;
    const char* root = std::getenv("KORVALUNE_ROOT");
    const std::filesystem::path named =
        std::filesystem::path(root ? root : "") / "c/ProgramData/Tumo/korvalune/fake_install_result";
    if (FILE* f = root ? std::fopen(named.c_str(), "r") : nullptr) {
        if (std::fscanf(f, "%u", &result) != 1)
            result = 2;
        std::fclose(f);
    }
    return result;
}

// The service core: it fails its start when the test asks for that, and
// holds it until the file named by FAKE_VELKOND_START_HOLD exists (a
// minute at the most).
__attribute__((visibility("default"))) bool start_service_ex(uint64_t caller)
{
    if (const char* hold = std::getenv("FAKE_VELKOND_START_HOLD"))
        for (int i = 0; i < 6000 && !std::filesystem::exists(hold); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool fails = std::getenv("FAKE_VELKOND_START_FAILS") != nullptr;
    std::printf("start_service_ex %d%s\n", caller != 0, fails ? " fails" : "");
    std::fflush(stdout);
    return !fails;
}

__attribute__((visibility("default"))) void stop_service_ex(uint64_t caller)
{
    std::printf("stop_service_ex %d\n", caller != 0);
    std::fflush(stdout);
}

}  // extern "C"
