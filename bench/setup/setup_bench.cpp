// setup_bench.cpp: "setup.exe -uninstall -silent" run from an installation
// of the package on a fresh machine root, timed from its start until it has
// ended: what a user waits for. The copy of setup that then deletes
// setup.exe and the folder runs on after it, outside the time. Each round
// makes its root and installation before the timing starts. Counter
// "uninstall_ms": the median of the rounds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "installer/main/install_settings.h"
#include "installer/threads/tests/package_install.h"
#include "platform/machine/test_root.h"
#include "platform/win32/process/process.h"
#include "platform/win32/sync/wait.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

// Runs the command line and waits for its end (two minutes at most), its
// output discarded so that the table stays readable; the exit code, 0xDEAD
// when it did not start.
uint32_t run_quietly(const std::u16string& line)
{
    win::startupinfo_w startup;
    startup.flags = win::startf_usestdhandles;
    win::process_information info;
    if (!win::create_process_w(nullptr, line.c_str(), nullptr, nullptr, false, 0, nullptr, nullptr, &startup, &info))
        return 0xDEAD;
    win::wait_for_single_object(info.process, 120000);
    uint32_t code = 0xBEEF;
    win::get_exit_code_process(info.process, &code);
    win::close_handle(info.process);
    win::close_handle(info.thread);
    return code;
}

void silent_uninstall(benchmark::State& state)
{
    setup::install_settings& s = setup::settings();
    s.product = s.registry_product = u"Korvalune";
    ::setenv("SETUP_TEST_VELKOND_CODE", "0", 1);
    std::vector<double> rounds;
    for (auto _ : state) {
        state.PauseTiming();
        auto root = std::make_unique<machine::test_root>();
        package_install::windows_10();
        std::u16string group;
        if (!package_install::install(root->path() / "c", fs::path(SETUP_BUILD) / "setup_package", TEST_VELKOND,
                                      group)) {
            state.SkipWithError("the installation could not be made");
            break;
        }
        state.ResumeTiming();
        const auto start = clock_type::now();
        const uint32_t code = run_quietly(u"\"C:\\Program Files\\Korvalune\\setup.exe\" -uninstall -silent");
        rounds.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - start).count());
        state.PauseTiming();
        if (code != 0) {
            state.SkipWithError("setup did not end with 0");
            break;
        }
        // The root goes only after the copy has deleted setup.exe (bounded).
        const fs::path folder = root->path() / "c" / "Program Files" / "Korvalune";
        const auto until = clock_type::now() + std::chrono::seconds(60);
        while (fs::exists(folder) && clock_type::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        root.reset();
        state.ResumeTiming();
    }
    ::unsetenv("SETUP_TEST_VELKOND_CODE");
    if (rounds.empty()) return;
    std::sort(rounds.begin(), rounds.end());
    state.counters["uninstall_ms"] = rounds[rounds.size() / 2];
}

}  // namespace

BENCHMARK(silent_uninstall)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
