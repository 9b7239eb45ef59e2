// http_client_bench.cpp: one local HTTP GET round trip (a new connection
// each, as the client makes one per attempt) through cl::http_request and
// through libcurl's easy interface alone, in the same run. Counters in
// microseconds per request; "ratio" below 1 means the client is faster.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <string>

#include "bench/ratio.h"
#include "common/http_client/http_request.h"
#include "common/http_client/tests/loopback_server.h"

namespace {

size_t keep(char* data, size_t size, size_t count, void* user)
{
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

void http_get_round_trip(benchmark::State& state)
{
    const std::string body(1024, 'x');
    http_test::plain_server server(
        [&body](const http_test::received_request&) { return http_test::response(200, "OK", {}, body); });
    const std::u16string url = server.url("/bench");
    const std::string narrow_url = "http://127.0.0.1:" + std::to_string(server.port()) + "/bench";

    auto ours = [&url] {
        cl::http_request request;
        return request.execute(url);
    };
    auto theirs = [&narrow_url] {
        std::string out;
        CURL* c = curl_easy_init();
        curl_easy_setopt(c, CURLOPT_URL, narrow_url.c_str());
        curl_easy_setopt(c, CURLOPT_PROXY, "");
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, keep);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
        curl_easy_perform(c);
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_cleanup(c);
        return status;
    };
    bench::ratio(state, ours, theirs);
    state.counters["ours_us"] = state.counters["ours_ns"] / 1000.0;
    state.counters["theirs_us"] = state.counters["theirs_ns"] / 1000.0;
}
BENCHMARK(http_get_round_trip)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
