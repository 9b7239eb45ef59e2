// kez_bench.cpp: the round trip of a short text command ("gset latency")
// through the programs' driver call, as kez sends it (reply limit 0x100000
// characters): to the real driver in nthost, and to an in-process control
// device that answers at once (the transport alone). One handle opened once,
// then many commands. Beside each, as this machine's floor, a bare round trip
// of the same bytes between two threads over a Unix socket pair, and in a
// row of its own the same between two processes. Counters in microseconds
// per command: "kez_us" (the mean), "kez_median_us" (target below 50),
// "socket_pair_us", "socket_pair_median_us" and the ratio of the means;
// "process_pair_us" and "process_pair_median_us".
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench/kez/nthost_child.h"
#include "common/drvcall/tests/fake_control_device.h"
#include "common/drvcall/text_command.h"
#include "platform/machine/test_root.h"
#include "platform/win32/device/device_io.h"

namespace {

using clock_type = std::chrono::steady_clock;

// The round trips of one run, each timed, for the median: on a loaded
// machine a few calls that waited for a core pull the mean far up.
struct durations {
    std::vector<clock_type::duration> all;
    durations() { all.reserve(1 << 20); }
    void add(clock_type::duration d)
    {
        if (all.size() < all.capacity())
            all.push_back(d);
    }
    double median_us()
    {
        if (all.empty())
            return 0;
        auto middle = all.begin() + std::ptrdiff_t(all.size() / 2);
        std::nth_element(all.begin(), middle, all.end());
        return std::chrono::duration<double, std::micro>(*middle).count();
    }
};

// Sends back whatever arrives on fd until the stream ends.
void echo_loop(int fd)
{
    char b[256];
    for (ssize_t n; (n = read(fd, b, sizeof b)) > 0;)
        if (write(fd, b, size_t(n)) != n)
            break;
}

// A thread, or a child process, that echoes what arrives on its end of a
// socket pair: the floor of a round trip between threads, and between
// processes (which is what a call to nthost is).
struct echo_pair {
    int ends[2] = {-1, -1};
    std::thread echo;
    pid_t child = -1;
    explicit echo_pair(bool other_process = false)
    {
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends);
        if (!other_process) {
            echo = std::thread([fd = ends[1]] { echo_loop(fd); });
            return;
        }
        child = fork();
        if (child == 0) {
            ::close(ends[0]);
            echo_loop(ends[1]);
            _exit(0);
        }
    }
    ~echo_pair()
    {
        shutdown(ends[0], SHUT_RDWR);
        if (echo.joinable())
            echo.join();
        if (child > 0)
            waitpid(child, nullptr, 0);
        close(ends[0]);
        close(ends[1]);
    }
    bool round_trip(const void* data, size_t n)
    {
        char b[256];
        return write(ends[0], data, n) == ssize_t(n) && read(ends[0], b, sizeof b) > 0;
    }
};

// Times the command through kez's call on an open handle against the bare
// socket-pair round trip of the same bytes, one after the other.
void time_round_trips(benchmark::State& state, win::handle h)
{
    echo_pair pair;
    const std::u16string command = u"gset latency";
    std::u16string out;
    clock_type::duration kez{}, floor{};
    durations kez_each, floor_each;
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        if (cl::string_ioctl_command(h, cl::text_command_ioctl, command, out, cl::text_reply_limit, false) ||
            out != u"latency = 2\n") {
            state.SkipWithError("the command failed");
            break;
        }
        const auto t1 = clock_type::now();
        pair.round_trip(command.data(), command.size() * 2);
        const auto t2 = clock_type::now();
        floor += t2 - t1;
        kez += t1 - t0;
        kez_each.add(t1 - t0);
        floor_each.add(t2 - t1);
        benchmark::DoNotOptimize(out.data());
    }
    const double n = double(std::max<int64_t>(state.iterations(), 1));
    state.counters["kez_us"] = std::chrono::duration<double, std::micro>(kez).count() / n;
    state.counters["socket_pair_us"] = std::chrono::duration<double, std::micro>(floor).count() / n;
    state.counters["ratio"] = double(kez.count()) / double(std::max<int64_t>(floor.count(), 1));
    state.counters["kez_median_us"] = kez_each.median_us();
    state.counters["socket_pair_median_us"] = floor_each.median_us();
}

// The real driver in nthost, a process of its own, as kez reaches it.
void text_command_to_nthost(benchmark::State& state)
{
    bench_kez::nthost_child child;
    if (!child.ready) {
        state.SkipWithError("nthost did not start");
        return;
    }
    win::handle h = win::open_device(u"\\\\.\\KORVALUNE$D", true);
    if (h == win::invalid_handle_value) {
        state.SkipWithError("cannot open the control device");
        return;
    }
    time_round_trips(state, h);
    win::close_handle(h);
}
BENCHMARK(text_command_to_nthost)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The device server in this process with a driver that answers at once:
// the transport alone.
void text_command_in_process(benchmark::State& state)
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
    time_round_trips(state, h);
    win::close_handle(h);
}
BENCHMARK(text_command_in_process)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The floor between processes, as a call to nthost crosses them: the same
// bytes to an echoing child process.
void socket_pair_between_processes(benchmark::State& state)
{
    echo_pair pair(true);
    const std::u16string command = u"gset latency";
    clock_type::duration floor{};
    durations each;
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        pair.round_trip(command.data(), command.size() * 2);
        const auto d = clock_type::now() - t0;
        floor += d;
        each.add(d);
    }
    state.counters["process_pair_median_us"] = each.median_us();
    state.counters["process_pair_us"] =
        std::chrono::duration<double, std::micro>(floor).count() / double(std::max<int64_t>(state.iterations(), 1));
}
BENCHMARK(socket_pair_between_processes)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
