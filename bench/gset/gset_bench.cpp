// gset_bench.cpp: the "gset" command over the full global variable table:
// a whole listing, a listing with the unlisted variables, showing one
// variable and assigning one, each as a time per command.
#include <benchmark/benchmark.h>

#include <string>

#include "common/timer/passive_timer.h"
#include "common/trace/string_trace.h"
#include "common/trace/tracer.h"
#include "driver/control/global_settings.h"
#include "driver/control/var_table.h"
#include "platform/machine/test_root.h"

namespace {

// The global settings object as static initialisation builds it (no
// global.ini), in a machine root of its own for the registry copies.
struct settings_scope {
    machine::test_root root;
    cl::passive_timer flush_timer{"flush"};
    cl::passive_timer slow_timer{"slow"};
    global_settings* settings;
    settings_scope()
    {
        settings = global_settings_object.construct(nullptr, global_settings_section, global_settings_reg_path,
                                                    &flush_timer, &slow_timer);
    }
    ~settings_scope() { global_settings_object.destroy(); }
};

void run_gset(benchmark::State& state, const char16_t* args)
{
    settings_scope scope;
    std::u16string text;
    cl::wstring_trace sink(&text);
    cl::tracer reply;
    cl::tracer_add(&reply, &sink);
    size_t bytes = 0;
    for (auto _ : state) {
        text.clear();
        var_set_command(args, &reply, scope.settings->vars, nullptr);
        bytes += text.size() * 2;
        benchmark::DoNotOptimize(text.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(int64_t(bytes));
}

void bm_gset_list(benchmark::State& state) { run_gset(state, u""); }
void bm_gset_list_hidden(benchmark::State& state) { run_gset(state, u"-hidden"); }
void bm_gset_show(benchmark::State& state) { run_gset(state, u"latency"); }
void bm_gset_assign(benchmark::State& state) { run_gset(state, u"udp_timeout=12k"); }

BENCHMARK(bm_gset_list)->Unit(benchmark::kMicrosecond);
BENCHMARK(bm_gset_list_hidden)->Unit(benchmark::kMicrosecond);
BENCHMARK(bm_gset_show);
BENCHMARK(bm_gset_assign);

}  // namespace

BENCHMARK_MAIN();
