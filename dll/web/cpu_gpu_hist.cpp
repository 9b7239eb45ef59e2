// cpu_gpu_hist.cpp: the history keeps to a grid of 2^20 µs: a late run puts
// its sample in once for every grid step it missed. The distance between two
// runs is taken in 64 bits: after a pause of more than 35 minutes (a machine
// that slept) a 32-bit difference would turn negative.
#include "dll/web/cpu_gpu_hist.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/json/json.h"
#include "common/timer/global_timers.h"
#include "dll/web/tracert.h"

namespace web {

namespace {

// /proc/stat and /proc/vmstat: the kernel's processor times and fault count.
class proc_load_counters final : public load_counters {
public:
    load_reading collect() override
    {
        load_reading r;
        std::vector<std::pair<uint64_t, uint64_t>> now;   // (busy, total) of "cpu", then of each core
        std::ifstream stat("/proc/stat");
        std::string line;
        while (std::getline(stat, line) && line.rfind("cpu", 0) == 0) {
            std::istringstream in(line.substr(line.find(' ')));
            uint64_t v, total = 0, idle = 0;
            for (int i = 0; in >> v; ++i) {
                total += v;
                if (i == 3 || i == 4) idle += v;   // idle and iowait
            }
            now.emplace_back(total - idle, total);
        }
        uint64_t faults = 0;
        std::ifstream vm("/proc/vmstat");
        std::string key;
        uint64_t value = 0;
        while (vm >> key >> value)
            if (key == "pgfault") faults = value;
        const uint64_t time = tracert_now_us();
        if (!before.empty() && before.size() == now.size() && time > before_time) {
            auto load = [&](std::size_t i) {
                const uint64_t total = now[i].second - before[i].second;
                return total ? double(now[i].first - before[i].first) * 100 / double(total) : 0.0;
            };
            r.cpu = load(0);
            for (std::size_t i = 1; i < now.size(); ++i) r.core = std::max(r.core, load(i));
            r.faults = double(faults - before_faults) * 1e6 / double(time - before_time);
        }
        before = std::move(now);
        before_faults = faults;
        before_time = time;
        return r;
    }

private:
    std::vector<std::pair<uint64_t, uint64_t>> before;
    uint64_t before_faults = 0, before_time = 0;
};

// The engine's text of the value without trailing zeros: 12.5, 100, 0.
std::string value_text(double v)
{
    std::string t = cl::json_detail::double_text(v);
    if (t.size() > 2 && t.compare(t.size() - 2, 2, ".0") == 0) t.resize(t.size() - 2);
    return t;
}

}  // namespace

std::unique_ptr<load_counters> system_load_counters()
{
    return std::make_unique<proc_load_counters>();
}

double round2(double value)
{
    return std::round(value * 100) / 100;
}

void _cpu_gpu_hist::start(std::unique_ptr<load_counters> source)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        samples.assign(length, cpu_gpu_sample{});
    }
    counters = source ? std::move(source) : system_load_counters();
    counters->collect();   // the first collection only starts the rates
    last_sample = tracert_now_us();
    cl::add_timer(&cl::fast_timer, &job, [this] { sample(); }, first_delay_ms, cl::timer_one_shot);
}

void _cpu_gpu_hist::stop()
{
    cl::cancel_timer(&job, true);
    counters.reset();
}

void _cpu_gpu_hist::sample()
{
    const uint32_t next = sample_at(tracert_now_us());
    cl::add_timer(&cl::fast_timer, &job, [this] { sample(); }, next, cl::timer_one_shot, true);
}

uint32_t _cpu_gpu_hist::sample_at(uint64_t now_us)
{
    const load_reading r = counters ? counters->collect() : load_reading{};
    cpu_gpu_sample s;
    s.cpu = round2(r.cpu);
    s.core = round2(r.core);
    s.gpu = round2(r.gpu);
    s.faults = round2(r.faults);
    s.filler = false;
    int64_t elapsed = int64_t(now_us - last_sample);
    last_sample = now_us;
    std::lock_guard<std::mutex> guard(lock);
    samples.push_front(s);
    elapsed -= grid_us;
    // More than the queue holds would only be trimmed again.
    for (std::size_t added = 1; elapsed >= grid_us && added < length; ++added) {
        samples.push_front(s);
        elapsed -= grid_us;
    }
    if (elapsed >= grid_us) elapsed %= grid_us;
    if (elapsed < -grid_us) elapsed = -grid_us;   // a clock that went back: at most two steps to wait
    while (samples.size() > length) samples.pop_back();
    return uint32_t((grid_us - elapsed) / 1000);
}

std::string _cpu_gpu_hist::json(int32_t kind)
{
    if (kind < 1 || kind > 4) kind = 1;
    std::lock_guard<std::mutex> guard(lock);
    std::string out;
    for (const cpu_gpu_sample& s : samples) {
        if (!out.empty()) out += ',';
        if (kind == 4) {
            out += "{\"v\":" + std::to_string(uint64_t(s.faults)) + "}";
            continue;
        }
        const double v = kind == 1 ? s.cpu : kind == 2 ? s.core : s.gpu;
        out += std::string("{\"n\":\"") + (s.filler ? "" : "?") + "\",\"v\":" + value_text(v) + "}";
    }
    return out;
}

std::size_t _cpu_gpu_hist::size()
{
    std::lock_guard<std::mutex> guard(lock);
    return samples.size();
}

_cpu_gpu_hist& cpu_gpu_history()
{
    static _cpu_gpu_hist history;
    return history;
}

}  // namespace web
