// cpu_gpu_hist.h: the last 287 samples (one each 2^20 µs) of processor load,
// the busiest core's load, the busiest GPU engine's load and the page-fault
// rate, for the history graphs of the browser pages.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/timer/base_timer.h"

namespace web {

struct cpu_gpu_sample {
    double cpu = 0, core = 0, gpu = 0, faults = 0;   // percent, percent, percent, per second
    bool filler = true;                              // put in by the start: empty labels
};

// One reading of the load counters; the first after open gives zeros (rates
// need two readings).
struct load_reading {
    double cpu = 0, core = 0, gpu = 0, faults = 0;
};
class load_counters {
public:
    virtual ~load_counters() = default;
    virtual load_reading collect() = 0;
};
// The system's counters: processor times per core and page faults of the
// kernel's statistics; no GPU statistics here, so the GPU load reads 0.
std::unique_ptr<load_counters> system_load_counters();

class _cpu_gpu_hist {
public:
    static constexpr std::size_t length = 287;
    static constexpr int64_t grid_us = 1048576;   // 2^20 µs between samples
    static constexpr uint32_t first_delay_ms = 1048;

    // Fills the queue with filler samples, opens the counters and arms the
    // first run on the "fast" timer.
    void start(std::unique_ptr<load_counters> counters = nullptr);
    // Cancels the job, waiting for a run; the samples stay.
    void stop();
    // The sampling job: one run at now_us; the delay in ms to the next run.
    uint32_t sample_at(uint64_t now_us);
    // The samples of kind 1..4 (others as 1), newest first, each a JSON object
    // led by "," but the first.
    std::string json(int32_t kind);
    std::size_t size();

private:
    void sample();

    std::mutex lock;   // guards samples
    std::deque<cpu_gpu_sample> samples;
    std::unique_ptr<load_counters> counters;
    cl::timer_handle job{nullptr};
    uint64_t last_sample = 0;   // µs
};

_cpu_gpu_hist& cpu_gpu_history();
double round2(double value);

}  // namespace web
