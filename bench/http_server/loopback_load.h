// loopback_load.h: a bounded HTTP load on a loopback URL for the server
// benchmarks: each of a fixed number of keep-alive clients sends a fixed
// number of GETs on its own thread; every answer is checked.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>

namespace bench_http {

// Each worker thread drives one curl handle through its requests and writes its timings to a slot
// of its own, so the threads share only the atomic error count. After all threads are joined, the
// slots are merged and sorted to give the rate and the 99th percentile.
struct load_result {
    double rps = 0, p99_us = 0;
    int errors = 0;   // answers other than 200 with the expected body
};

// libcurl may deliver one body in several pieces, so each is appended; returning any other count
// would make it abort the transfer.
inline size_t append_body(char* data, size_t size, size_t n, void* out)
{
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

inline load_result run_load(const std::string& url, const std::string& expected, int connections,
                            int requests_per_connection)
{
    using clock_type = std::chrono::steady_clock;
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(connections));
    std::atomic<int> errors{0};
    const auto start = clock_type::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < connections; ++c) {
        threads.emplace_back([&, c] {
            // Reusing this handle for the whole loop is what keeps the connection alive. Call
            // curl_global_init before run_load, since the implicit initialisation here may not be
            // thread-safe.
            CURL* h = curl_easy_init();
            std::string body;
            curl_easy_setopt(h, CURLOPT_URL, url.c_str());
            curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
            curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
            curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
            curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
            latencies[std::size_t(c)].reserve(std::size_t(requests_per_connection));
            for (int i = 0; i < requests_per_connection; ++i) {
                body.clear();
                const auto t0 = clock_type::now();
                long status = 0;
                // A failed or timed-out transfer leaves status at 0, so it counts as an error, yet
                // its time still enters the latencies and the rate.
                if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
                latencies[std::size_t(c)].push_back(
                    std::chrono::duration<double, std::micro>(clock_type::now() - t0).count());
                if (status != 200 || body != expected) ++errors;
            }
            curl_easy_cleanup(h);
        });
    }
    for (auto& t : threads) t.join();
    // The span includes thread start and handle setup as well as the requests.
    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    load_result r;
    r.rps = double(all.size()) / seconds;
    // With 8 connections of 1500 requests, 12000 samples give index 11880. An empty set yields 0,
    // because size() - 1 would wrap around.
    r.p99_us = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
    r.errors = errors;
    return r;
}

}  // namespace bench_http
