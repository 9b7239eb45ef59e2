// web_status_bench.cpp: requests per second of the command relay
// ("/korvalune/kez?ver", answered by an in-process control device) against
// a static page of the same server, with 32 concurrent keep-alive clients on
// the loopback address; a fixed number of requests per client, every answer
// checked. Counters: "relay_rps", "static_rps", "relay_p99_us",
// "static_p99_us", "ratio" (static over relay), "errors" (must be 0).
// Then the picture of one remote skin (the shipped default skin) for 8
// clients, most of them served from the stored picture ("skin_rps",
// "skin_p99_us", "errors"), and the drawing of the bandwidth graph with a
// month of traffic ("bgraph_ms", one drawing, median of the runs).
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
#include "common/file/folders.h"
#include "common/timer/global_timers.h"
#include "dll/web/bgraph.h"
#include "dll/web/usage_cache.h"
#include "dll/service/driver_link.h"
#include "dll/web/web_server.h"
#include "platform/http/server/http_api.h"
#include "platform/machine/test_root.h"
#include "platform/win32/sync/time.h"

namespace {

// One load is 32 * 150 = 4800 requests, so about 48 of them lie above the 99th percentile.
constexpr int clients = 32;
constexpr int requests_per_client = 150;
// Both the device's answer and the text the clients expect, so a relay that changed the reply
// would show up in "errors".
const std::string version_reply = "korvalune6 version 6.0.0";
const std::string static_body = "<p>static</p>";

bench_http::load_result load(const std::string& url, const std::string& expected)
{
    return bench_http::run_load(url, expected, clients, requests_per_client);
}

void web_status_relay(benchmark::State& state)
{
    // Declared first and so destroyed last, after the device and the other locals.
    machine::test_root root;
    http_api::set_loopback_only(true);
    // Called here, before the load runs its clients, because libcurl wants its global setup done
    // before other threads use it.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    drvcall_test::fake_control_device device;
    device.on_text = [](std::u16string_view) {
        // Widens byte by byte, which is right only while the reply is plain ASCII.
        return drvcall_test::text_answer(std::u16string(version_reply.begin(), version_reply.end()));
    };
    // The service core's link to the driver, as the service opens it.
    velkond::the_driver().open(velkond::service_device_name);
    const auto data = std::filesystem::path(root.path()) / "c" / "ProgramData" / "Tumo" / "korvalune";
    std::filesystem::create_directories(data / "pub");
    // The temporary stream closes at the end of the statement, so the page is complete on disk
    // before the server starts.
    std::ofstream(data / "pub" / "static.htm") << static_body;
    // The same port goes into global.ini and into the URL below. The file has to be written before
    // init_skins.
    const uint16_t port = bench_http::free_port();
    std::ofstream(data / "global.ini") << "[All]\nserver_port=" << port << "\n";
    init_skins();
    // Waits up to 60 seconds. Any state other than serving marks the benchmark as failed and
    // leaves before the loop, so no counters are reported.
    if (web::wait_started(60000) != web::server_state::serving) {
        state.SkipWithError("the web status server did not start");
        stop_web_server();
        return;
    }
    const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/korvalune";
    bench_http::load_result relay, plain;
    for (auto _ : state) {
        // The two loads run one after the other, so they do not compete for the server or the
        // processor.
        relay = load(base + "/kez?ver", version_reply);
        plain = load(base + "/static.htm", static_body);
    }
    // The server stops before the link that its relay requests go through is closed.
    stop_web_server();
    velkond::the_driver().close();
    state.counters["relay_rps"] = relay.rps;
    state.counters["static_rps"] = plain.rps;
    state.counters["relay_p99_us"] = relay.p99_us;
    state.counters["static_p99_us"] = plain.p99_us;
    // Static over relay: 6000 against 2000 requests per second gives 3. A relay rate of 0 reports
    // 0 instead of dividing by it.
    state.counters["ratio"] = relay.rps > 0 ? plain.rps / relay.rps : 0;
    state.counters["errors"] = relay.errors + plain.errors;
}

// One iteration is enough, as it already makes 9600 requests. Real time is used because the work
// is done on other threads.
BENCHMARK(web_status_relay)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int skin_clients = 8;
constexpr int skin_requests_per_client = 200;
// An odd number, so that the sorted times have a true middle one.
constexpr int bgraph_runs = 15;

void web_status_skin_and_graph(benchmark::State& state)
{
    machine::test_root root;
    http_api::set_loopback_only(true);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // The deferred paints of the skin's limiter run on the "fast" timer.
    cl::timer_threads_start(nullptr, nullptr);
    drvcall_test::fake_control_device device;
    // Only the status query gets a record; any other command is answered with empty text.
    device.on_text = [](std::u16string_view command) {
        return drvcall_test::text_answer(command == u"@stat_infos"
                                                 ? u"[{\"rx_bytes\":123456789,\"is_port_open\":true}]"
                                                 : u"");
    };
    velkond::the_driver().open(velkond::service_device_name);
    const auto top = std::filesystem::path(root.path()) / "c";
    const auto data = top / "ProgramData" / "Tumo" / "korvalune";
    // Has to be the same folder as the install directory registered below, with C: standing for
    // the "c" folder of the test root.
    const auto skin = top / "Program Files" / "Korvalune" / "default_skin";
    std::filesystem::create_directories(data / "pub" / "images");
    std::filesystem::create_directories(data / "logs");
    std::filesystem::create_directories(skin);
    for (const char* name : {"net.ini", "bg.bmp", "button.bmp"})
        std::filesystem::copy_file(std::filesystem::path(DEFAULT_SKIN) / name, skin / name);
    std::filesystem::copy_file(std::filesystem::path(PUB_IMAGES) / "bgraph.bmp", data / "pub" / "images" / "bgraph.bmp");
    cl::reg_write_install_dir(u"korvalune", u"", u"C:\\Program Files\\Korvalune\\");
    // A month of traffic of the total and of one program.
    win::systemtime now;
    // The log is named after the current month, with a leading zero below 10, so month 3 ends in
    // "-03.ini".
    win::get_local_time(&now);
    {
        std::ofstream log(data / "logs" / (std::to_string(now.year) + "-" + (now.month < 10 ? "0" : "") +
                                           std::to_string(now.month) + ".ini"));
        // 28 days exist in every month. The amounts grow with the day, so day 2 has a total of
        // 2000006 and 140002.
        for (int day = 1; day <= 28; ++day)
            log << "[totals x-" << day << "]\ntotal=" << day * 1000003 << " " << day * 70001 << "\n[programs x-" << day
                << "]\nx.exe=" << day * 50001 << " " << day * 3001 << "\n";
    }
    const uint16_t port = bench_http::free_port();
    // The second selection, x.exe, must match the program key written in the log above.
    std::ofstream(data / "global.ini") << "[All]\nserver_port=" << port
                                       << "\ngraph_fsel1=1\ngraph_sel1=total\ngraph_fsel2=4\ngraph_sel2=x.exe\n";
    init_skins();
    if (web::wait_started(60000) != web::server_state::serving) {
        state.SkipWithError("the web status server did not start");
        stop_web_server();
        cl::timer_threads_stop();
        return;
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/korvalune/skins/default_skin/net.ini";
    // Fetched once before the timed loop and then used as the expected body, so the load's answers
    // must equal it byte for byte. A failed transfer is not noticed here, but the PNG test at the
    // end counts it.
    const std::string picture = [&] {
        std::string body;
        CURL* h = curl_easy_init();
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        // "*" turns off any proxy set in the environment, which could not reach this loopback
        // server.
        curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, bench_http::append_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
        curl_easy_perform(h);
        curl_easy_cleanup(h);
        return body;
    }();
    bench_http::load_result skin_load;
    std::vector<double> drawings;
    for (auto _ : state) {
        skin_load = bench_http::run_load(url, picture, skin_clients, skin_requests_per_client);
        for (int i = 0; i < bgraph_runs; ++i) {
            // A new string for each run, so no drawing profits from memory an earlier one
            // reserved.
            std::string out;
            const auto t0 = std::chrono::steady_clock::now();
            web::bgraph_bitmap(out);
            drawings.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
            // A drawing of the wrong size counts as an error beside the failed requests. This
            // comes after run_load, whose assignment would overwrite it.
            if (out.size() != 728054) ++skin_load.errors;
        }
    }
    stop_web_server();
    velkond::the_driver().close();
    // Stopped after the server, in the reverse of the starting order, because deferred skin paints
    // run on these timers.
    cl::timer_threads_stop();
    std::sort(drawings.begin(), drawings.end());
    state.counters["skin_rps"] = skin_load.rps;
    state.counters["skin_p99_us"] = skin_load.p99_us;
    // The median, index 7 of 15, so that a slow first drawing does not distort the figure.
    state.counters["bgraph_ms"] = drawings.empty() ? 0 : drawings[drawings.size() / 2];
    // Adds an error if the reference was no PNG. Without this, an error page served alike to all
    // clients would match itself and pass.
    state.counters["errors"] = skin_load.errors + (picture.substr(0, 4) == "\x89PNG" ? 0 : 1);
}

BENCHMARK(web_status_skin_and_graph)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
