// http_server_bench.cpp: a bounded load test on the loopback address: a fixed
// number of keep-alive connections each sends a fixed number of GETs, then it
// stops. Every response is checked (status 200 and the exact body). The same
// load goes to the embedded HTTP server (a handler answering from memory) and
// to a plain libmicrohttpd handler with the same threading, in the same run.
// Counters: "ours_rps", "plain_rps" (requests per second), "ours_p99_us",
// "plain_p99_us" (latency of one request), "errors" (must be 0).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench/http_server/loopback_load.h"
#include "bench/http_server/loopback_port.h"
#include "common/http_server/mini_http_server.h"
#include "platform/machine/test_root.h"

namespace {

using bench_http::free_port;


constexpr int connections = 8;
constexpr int requests_per_connection = 1500;
const std::string expected_body = "{\"latency\":12,\"state\":\"ok\"}";

using bench_http::load_result;

load_result run_load(const std::string& url)
{
    return bench_http::run_load(url, expected_body, connections, requests_per_connection);
}

MHD_Result plain_handler(void*, MHD_Connection* con, const char*, const char*, const char*, const char*,
                         size_t*, void**)
{
    MHD_Response* r = MHD_create_response_from_buffer(expected_body.size(), const_cast<char*>(expected_body.data()),
                                                      MHD_RESPMEM_PERSISTENT);
    MHD_add_response_header(r, "Content-Type", "application/json");
    const MHD_Result ret = MHD_queue_response(con, MHD_HTTP_OK, r);
    MHD_destroy_response(r);
    return ret;
}

void http_server_load(benchmark::State& state)
{
    machine::test_root root;
    http_api::set_loopback_only(true);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    load_result ours, plain;
    for (auto _ : state) {
        {
            cl::mini_http_server server;
            server.port = free_port();
            server.roots = {u"korvalune"};
            server.files_root = u"C:\\www\\";
            server.handler = [](cl::mini_http_server::req_params& p, const std::string&) {
                p.body = expected_body;
                p.content_type = "application/json";
                return true;
            };
            if (!server.start()) {
                state.SkipWithError("the server did not start");
                server.stop();
                return;
            }
            ours = run_load("http://127.0.0.1:" + std::to_string(server.port) + "/korvalune/stats");
            server.stop();
        }
        {
            const uint16_t port = free_port();
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            MHD_Daemon* d = MHD_start_daemon(MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD |
                                                 MHD_USE_POLL,
                                             port, nullptr, nullptr, plain_handler, nullptr, MHD_OPTION_SOCK_ADDR,
                                             &a, MHD_OPTION_END);
            if (!d) {
                state.SkipWithError("the plain handler did not start");
                return;
            }
            plain = run_load("http://127.0.0.1:" + std::to_string(port) + "/korvalune/stats");
            MHD_stop_daemon(d);
        }
    }
    state.counters["ours_rps"] = ours.rps;
    state.counters["plain_rps"] = plain.rps;
    state.counters["ours_p99_us"] = ours.p99_us;
    state.counters["plain_p99_us"] = plain.p99_us;
    state.counters["errors"] = ours.errors + plain.errors;
    if (ours.errors || plain.errors) state.SkipWithError("a response was wrong");
}

BENCHMARK(http_server_load)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

