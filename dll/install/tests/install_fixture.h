// install_fixture.h: a fresh machine root with an install folder as setup
// leaves it (the driver package, the language texts, a kez.exe that runs as
// the service), setup's mailslot, the library's trace and a clock that runs
// fast, so that the flows' waits pass at once.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/trace/string_trace.h"
#include "platform/machine/test_root.h"
#include "platform/nt/clock.h"
#include "platform/win32/sync/handle_table.h"

extern "C" uint32_t install_driver_ex(const char16_t* install_dir, const char16_t* log_file, uint64_t);
extern "C" uint32_t install_driver(const char16_t* install_dir, const char16_t* log_file);
extern "C" uint32_t uninstall_driver_ex(const char16_t* log_file, uint64_t);
extern "C" int32_t is_old_korvalune_installed(int32_t);

namespace install_test {

namespace fs = std::filesystem;

std::string narrow(std::u16string_view s);
std::u16string wide(std::string_view s);
size_t count(const std::string& text, const std::string& what);

struct install_fixture : ::testing::Test {
    machine::test_root root;
    nt::fake_clock clock;
    std::atomic<bool> pumping{true};
    std::thread pump;
    std::string trace, errors;
    cl::string_trace trace_sink{&trace}, error_sink{&errors};
    win::handle mailslot = nullptr;
    fs::path install_dir = root.path() / "c/Program Files/Korvalune";
    const std::u16string install_win = u"C:\\Program Files\\Korvalune\\";
    const std::u16string log_win = u"C:\\ProgramData\\setup_log.txt";

    install_fixture();
    ~install_fixture() override;

    // The package files; kez.exe the test service unless told otherwise.
    void put_package(bool with_kez = true, bool with_demon = true);
    uint32_t install() { return install_driver_ex(install_win.c_str(), log_win.c_str(), 0); }
    uint32_t uninstall() { return uninstall_driver_ex(log_win.c_str(), 0); }
    // Every message setup received so far, in order.
    std::vector<std::string> messages();
    std::string traced();   // the trace lines so far (msg and error lists)
    std::string log();      // the caller's log file, lines ending in \n
    static std::string read(const fs::path& p);
    static void write(const fs::path& p, const std::string& text);
    // Registry helpers of HKLM.
    static bool key_exists(const char16_t* path);
    static std::u16string string_value(const char16_t* path, const char16_t* name);
    static void set_dword(const char16_t* path, const char16_t* name, uint32_t value);
    static void set_string(const char16_t* path, const char16_t* name, std::u16string_view value);
};

}  // namespace install_test
