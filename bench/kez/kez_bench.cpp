// kez_bench.cpp: the round trip of a short text command through the
// programs' driver call, as kez sends it (reply limit 0x100000 characters),
// to an in-process control device over its socket: one handle opened once,
// then many commands; the driver side answers a 12-character reply at once.
// Beside it, as this machine's floor, a bare round trip of the same bytes
// between two threads over a Unix socket pair. Counters in microseconds per
// command: "kez_us" (target below 50), "socket_pair_us", and their ratio.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/drvcall/tests/fake_control_device.h"
#include "common/drvcall/text_command.h"
#include "platform/machine/test_root.h"
#include "platform/win32/device/device_io.h"

namespace {

using clock_type = std::chrono::steady_clock;

// A thread that sends back whatever arrives on its end of a socket pair.
struct echo_pair {
    int ends[2] = {-1, -1};
    std::thread echo;
    echo_pair()
    {
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends);
        echo = std::thread([fd = ends[1]] {
            char b[256];
            for (ssize_t n; (n = read(fd, b, sizeof b)) > 0;)
                if (write(fd, b, size_t(n)) != n)
                    break;
        });
    }
    ~echo_pair()
    {
        shutdown(ends[0], SHUT_RDWR);
        echo.join();
        close(ends[0]);
        close(ends[1]);
    }
    bool round_trip(const void* data, size_t n)
    {
        char b[256];
        return write(ends[0], data, n) == ssize_t(n) && read(ends[0], b, sizeof b) > 0;
    }
};

void text_command_round_trip(benchmark::State& state)
{
    machine::test_root root;
    drvcall_test::fake_control_device dev;
    const drvcall_test::answer reply = drvcall_test::text_answer(u"latency = 2\n");
    dev.on_text = [&](std::u16string_view) { return reply; };
    win::handle h = win::open_device(u"\\\\.\\KORVALUNE$D", true);
    if (h == win::invalid_handle_value) {
        state.SkipWithError("cannot open the control device");
        return;
    }
    echo_pair pair;
    const std::u16string command = u"gset latency";
    std::u16string out;
    clock_type::duration kez{}, floor{};
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        if (cl::string_ioctl_command(h, cl::text_command_ioctl, command, out, cl::text_reply_limit, false)) {
            state.SkipWithError("the command failed");
            break;
        }
        const auto t1 = clock_type::now();
        pair.round_trip(command.data(), command.size() * 2);
        floor += clock_type::now() - t1;
        kez += t1 - t0;
        benchmark::DoNotOptimize(out.data());
    }
    win::close_handle(h);
    const double n = double(state.iterations());
    state.counters["kez_us"] = std::chrono::duration<double, std::micro>(kez).count() / n;
    state.counters["socket_pair_us"] = std::chrono::duration<double, std::micro>(floor).count() / n;
    state.counters["ratio"] = double(kez.count()) / double(floor.count());
}
BENCHMARK(text_command_round_trip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
