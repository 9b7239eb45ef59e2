// frame_bench.cpp: the whole frame path through a running nthost with its
// driver: 200,000 frames of mixed sizes (7 of 64 bytes, 4 of 594, 1 of
// 1514) injected on the protocol side of the simulated adapter through the
// frame socket, through the filter to the wire, and captured on the wire
// side by the frame tool (ndisframe capture) into a pcap file. Injection
// is paced so that no more frames are under way than a capture may hold, so
// a frame lost is a fault, not the reader's lag. Counters: "frames_per_s"
// (wall time from the first inject to the tool's end), "nthost_cpu_us"
// (nthost's user and system time per frame), "tool_cpu_us" (the tool's),
// "lost" (frames injected but not in the file, or not in order).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/kez/nthost_child.h"
#include "platform/ndis/frame_protocol.h"
#include "platform/ndis/frame_socket.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr uint32_t total_frames = 200'000;
// Frames per inject request, and requests under way at once: 3 x 2048
// frames stay well below the 8192 frames a capture holds.
constexpr uint32_t batch = 2048;
constexpr uint32_t batches_ahead = 3;
constexpr uint32_t sizes[] = {64, 64, 64, 64, 64, 64, 64, 594, 594, 594, 594, 1514};

uint32_t size_of(uint32_t n) { return sizes[n % std::size(sizes)]; }

// Frame n: Ethernet to and from fixed addresses, its number in bytes 14..17.
std::vector<uint8_t> frame_number(uint32_t n)
{
    std::vector<uint8_t> f(size_of(n), uint8_t(n));
    const uint8_t head[14] = {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0x4b, 0x56, 0x4c, 1, 0x08, 0x00};
    std::memcpy(f.data(), head, sizeof head);
    std::memcpy(f.data() + 14, &n, 4);
    return f;
}

// The bytes a pcap file holds after its first n frames.
uint64_t pcap_bytes(uint32_t n)
{
    uint64_t b = 24;
    for (uint32_t i = 0; i < std::size(sizes); ++i)
        b += uint64_t(n / std::size(sizes) + (i < n % std::size(sizes))) * (16 + sizes[i]);
    return b;
}

uint64_t file_size(const std::string& path)
{
    struct stat s {};
    return ::stat(path.c_str(), &s) == 0 ? uint64_t(s.st_size) : 0;
}

// User and system time of a process so far, in microseconds.
double process_cpu_us(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    // After the name: state is field 3; utime and stime are fields 14, 15.
    std::vector<std::string> fields;
    std::string word;
    for (char c : text.substr(close + 2)) {
        if (c == ' ') {
            fields.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    if (fields.size() < 13)
        return 0;
    const double ticks = double(std::stoull(fields[11]) + std::stoull(fields[12]));
    return ticks * 1e6 / double(::sysconf(_SC_CLK_TCK));
}

double children_cpu_us()
{
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// Frames in order in the capture file: how many of the injected ones are
// missing or out of place.
uint32_t frames_lost(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    uint32_t good = 0;
    for (size_t at = 24; at + 16 <= all.size() && good < total_frames;) {
        uint32_t caplen;
        std::memcpy(&caplen, all.data() + at + 8, 4);
        at += 16;
        if (at + caplen > all.size())
            break;
        if (caplen == size_of(good) && std::memcmp(all.data() + at, frame_number(good).data(), caplen) == 0)
            ++good;
        at += caplen;
    }
    return total_frames - good;
}

// The inject request of frames [first, first + n).
std::vector<uint8_t> inject_request(uint32_t first, uint32_t n)
{
    ndis::frame_request r;
    r.op = ndis::frame_op::inject;
    r.side = ndis::frame_side::protocol;
    r.adapter = "0001";
    for (uint32_t i = first; i < first + n; ++i)
        r.frames.push_back(frame_number(i));
    return ndis::encode_frame_request(r);
}

// Sends one request: true when accepted.
bool inject(const std::string& socket_path, const std::vector<uint8_t>& request)
{
    const int fd = ndis::connect_frame_socket(socket_path);
    uint8_t answer[4] = {1};
    const bool ok = fd >= 0 && ndis::write_exact(fd, request.data(), request.size()) && ndis::read_exact(fd, answer, 4);
    if (fd >= 0)
        ::close(fd);
    return ok && answer[0] == 0 && answer[1] == 0;
}

void frames_through_nthost(benchmark::State& state)
{
    machine::test_root root;
    const std::string tool = NDISFRAME_PROGRAM;
    {
        host_test::piped_child describe({tool, "describe"});
        while (describe.read_some(60000)) {
        }
        if (describe.reap() != 0 || bench_kez::write_product_folders().empty()) {
            state.SkipWithError("cannot prepare the machine root");
            return;
        }
    }
    nthost_test::nthost_process host({"--module", DRIVER_MODULE});
    if (!host.wait_for_line("nthost: ready") || host.all_output().find("filter attached and running") == std::string::npos) {
        state.SkipWithError("nthost did not start with the filter on adapter 0001");
        return;
    }
    const std::string socket_path = ndis::frame_socket_path(root.path().string());
    const std::string out = (root.path() / "out.pcap").string();
    // Made before the clock runs: the bench's own work is not the path's.
    std::vector<std::vector<uint8_t>> requests;
    for (uint32_t first = 0; first < total_frames; first += batch)
        requests.push_back(inject_request(first, std::min(batch, total_frames - first)));
    for (auto _ : state) {
        const double tool_before = children_cpu_us();
        host_test::piped_child capture(
            {tool, "capture", "0001", "wire", out, "--count", std::to_string(total_frames), "--seconds", "600"});
        std::string said;
        while (said.find("ndisframe: capturing\n") == std::string::npos && capture.read_some(60000))
            said = capture.output;
        const double host_before = process_cpu_us(host.process_id());
        const auto t0 = clock_type::now();
        bool ok = true;
        for (uint32_t first = 0; ok && first < total_frames; first += batch) {
            // Waits until the capture file holds all but the requests allowed
            // ahead (the tool's output buffer lags by a few frames at most).
            const uint32_t behind = first >= batch * (batches_ahead - 1) ? first - batch * (batches_ahead - 1) : 0;
            const uint64_t want = pcap_bytes(behind) > 8192 ? pcap_bytes(behind) - 8192 : 0;
            const auto limit = clock_type::now() + std::chrono::seconds(60);
            while (file_size(out) < want && clock_type::now() < limit)
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            ok = inject(socket_path, requests[first / batch]);
        }
        while (capture.read_some(600000)) {
        }
        const int tool_exit = capture.reap();
        const double seconds = std::chrono::duration<double>(clock_type::now() - t0).count();
        const double host_cpu = process_cpu_us(host.process_id()) - host_before;
        if (!ok || tool_exit != 0) {
            state.SkipWithError("an inject was refused or the capture failed");
            break;
        }
        state.SetIterationTime(seconds);
        state.counters["frames_per_s"] = total_frames / seconds;
        state.counters["nthost_cpu_us"] = host_cpu / total_frames;
        state.counters["tool_cpu_us"] = (children_cpu_us() - tool_before) / total_frames;
        state.counters["lost"] = frames_lost(out);
    }
    host.stop(SIGTERM);
}
BENCHMARK(frames_through_nthost)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
