// web_status_bench.cpp: requests per second of the command relay
// ("/korvalune/kez?ver", answered by an in-process control device) against
// a static page of the same server, with 32 concurrent keep-alive clients on
// the loopback address; a fixed number of requests per client, every answer
// checked. Counters: "relay_rps", "static_rps", "relay_p99_us",
// "static_p99_us", "ratio" (static over relay), "errors" (must be 0).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "bench/http_server/loopback_load.h"
#include "bench/http_server/loopback_port.h"
#include "common/drvcall/tests/fake_control_device.h"
#include "dll/service/driver_link.h"
#include "dll/web/web_server.h"
#include "platform/http/server/http_api.h"
#include "platform/machine/test_root.h"

namespace {

constexpr int clients = 32;
constexpr int requests_per_client = 150;
const std::string version_reply = "korvalune6 version 6.0.0";
const std::string static_body = "<p>static</p>";

bench_http::load_result load(const std::string& url, const std::string& expected)
{
    return bench_http::run_load(url, expected, clients, requests_per_client);
}

void web_status_relay(benchmark::State& state)
{
    machine::test_root root;
    http_api::set_loopback_only(true);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    drvcall_test::fake_control_device device;
    device.on_text = [](std::u16string_view) {
        return drvcall_test::text_answer(std::u16string(version_reply.begin(), version_reply.end()));
    };
    // The service core's link to the driver, as the service opens it.
    velkond::the_driver().open(velkond::service_device_name);
    const auto data = std::filesystem::path(root.path()) / "c" / "ProgramData" / "Tumo" / "korvalune";
    std::filesystem::create_directories(data / "pub");
    std::ofstream(data / "pub" / "static.htm") << static_body;
    const uint16_t port = bench_http::free_port();
    std::ofstream(data / "global.ini") << "[All]\nserver_port=" << port << "\n";
    init_skins();
    if (web::wait_started(60000) != web::server_state::serving) {
        state.SkipWithError("the web status server did not start");
        stop_web_server();
        return;
    }
    const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/korvalune";
    bench_http::load_result relay, plain;
    for (auto _ : state) {
        relay = load(base + "/kez?ver", version_reply);
        plain = load(base + "/static.htm", static_body);
    }
    stop_web_server();
    velkond::the_driver().close();
    state.counters["relay_rps"] = relay.rps;
    state.counters["static_rps"] = plain.rps;
    state.counters["relay_p99_us"] = relay.p99_us;
    state.counters["static_p99_us"] = plain.p99_us;
    state.counters["ratio"] = relay.rps > 0 ? plain.rps / relay.rps : 0;
    state.counters["errors"] = relay.errors + plain.errors;
}

BENCHMARK(web_status_relay)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
