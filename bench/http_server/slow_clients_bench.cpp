// slow_clients_bench.cpp: the embedded HTTP server under 1,100 slow clients on
// the loopback address (spread over 20 source addresses), each sending one
// byte of a request line every second and never ending it, for a bounded
// 12 seconds; meanwhile a normal client asks for a page four times a second.
// Counters: "normal_worst_ms" (slowest answer to the normal client; must stay
// below 1000), "normal_failures" (must be 0), "slow_connected" (slow clients
// that got a connection at all).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench/http_server/loopback_port.h"
#include "common/http_server/mini_http_server.h"
#include "platform/machine/test_root.h"

namespace {

using bench_http::free_port;

using clock_type = std::chrono::steady_clock;

constexpr int slow_clients = 1100;
constexpr int source_addresses = 20;
constexpr auto run_time = std::chrono::seconds(12);

int connect_from(uint16_t port, uint32_t from, bool blocking)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | (blocking ? 0 : SOCK_NONBLOCK), 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(from);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One normal request on a new connection: the milliseconds to its whole
// status line, or -1 when it failed (every wait ends after 5 s).
double normal_request(uint16_t port)
{
    const auto t0 = clock_type::now();
    const int fd = connect_from(port, INADDR_LOOPBACK, true);
    if (fd < 0) return -1;
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::string request = "GET /korvalune/page HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string got;
    char c;
    while (got.find('\n') == std::string::npos && ::recv(fd, &c, 1, 0) == 1) got += c;
    ::close(fd);
    if (got.rfind("HTTP/1.1 200 OK", 0) != 0) return -1;
    return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

void http_server_slow_clients(benchmark::State& state)
{
    machine::test_root root;
    http_api::set_loopback_only(true);
    double worst = 0;
    int failures = 0, connected = 0;
    for (auto _ : state) {
        cl::mini_http_server server;
        server.port = free_port();
        server.roots = {u"korvalune"};
        server.files_root = u"C:\\www\\";
        server.handler = [](cl::mini_http_server::req_params& p, const std::string&) {
            p.body = "ok";
            return true;
        };
        if (!server.start()) {
            state.SkipWithError("the server did not start");
            server.stop();
            return;
        }
        const uint16_t port = server.port;
        std::atomic<bool> done{false};
        std::thread normal([&] {
            while (!done) {
                const double ms = normal_request(port);
                if (ms < 0) ++failures;
                else worst = std::max(worst, ms);
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
            }
        });
        std::vector<int> fds;
        for (int i = 0; i < slow_clients; ++i) {
            const int fd = connect_from(port, INADDR_LOOPBACK + 2 + uint32_t(i % source_addresses), false);
            if (fd >= 0) fds.push_back(fd);
        }
        const std::string line = "GET /korvalune/page HTTP/1.1\r\n";
        const auto end = clock_type::now() + run_time;
        for (std::size_t at = 0; clock_type::now() < end; ++at) {
            for (int fd : fds) {
                const char byte = line[at % line.size()];
                if (::send(fd, &byte, 1, MSG_NOSIGNAL) == 1 && at == 1) ++connected;
            }
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        done = true;
        normal.join();
        for (int fd : fds) ::close(fd);
        server.stop();
    }
    state.counters["normal_worst_ms"] = worst;
    state.counters["normal_failures"] = failures;
    state.counters["slow_connected"] = connected;
    if (failures || worst >= 1000) state.SkipWithError("the normal client was not served within a second");
}

BENCHMARK(http_server_slow_clients)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
