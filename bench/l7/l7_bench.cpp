// l7_bench.cpp: a fresh TCP detector per connection, fed the first segment
// of the client: a TLS client hello with a server name, or an HTTP request.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>

#include "driver/classify/l7/l7_detectors.h"

namespace {
std::string client_hello()
{
    // A file that cannot be opened yields an empty string rather than an error; first_segment
    // takes that as a missing fixture and skips the run.
    std::ifstream file(std::string(L7_TEST_DATA) + "/tls_client_hello_sni_alpn.bin", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

const std::string http_request = "GET /index.html HTTP/1.1\r\nHost: www.example.org\r\n"
                                 "User-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\nAccept: */*\r\n"
                                 "Accept-Encoding: gzip, deflate\r\nConnection: keep-alive\r\n\r\n";

void first_segment(benchmark::State& state, const std::string& segment)
{
    if (segment.empty()) {
        state.SkipWithError("no fixture");
        return;
    }
    for (auto _ : state) {
        // Built inside the loop, so the detector's construction and destruction are part of the
        // time and each pass starts with one that has seen no data.
        l7_tcp_detector detector(nullptr);
        benchmark::DoNotOptimize(
            detector.detect(l7_sent, reinterpret_cast<const uint8_t*>(segment.data()), uint32_t(segment.size())));
        benchmark::DoNotOptimize(detector.protocol_id());
    }
    state.SetLabel("ns per connection");
}

void bm_tls_client_hello(benchmark::State& state)
{
    // Static, because the library may call this function several times while it settles the
    // iteration count; the file is read once, outside the timed loop.
    static const std::string hello = client_hello();
    first_segment(state, hello);
}

void bm_http_request(benchmark::State& state)
{
    first_segment(state, http_request);
}
}  // namespace

BENCHMARK(bm_tls_client_hello);
BENCHMARK(bm_http_request);
BENCHMARK_MAIN();
