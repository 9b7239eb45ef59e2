// command_bench.cpp: the driver's answer to a text command as the control
// device asks for it, from the request to the completed reply: a short
// global command and the collected help without a port, and the same
// command on a port's chain through its idle serializer.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

#include "common/timer/passive_timer.h"
#include "driver/common/serializer.h"
#include "driver/control/dump_command.h"
#include "driver/control/global_settings_standin.h"
#include "driver/measure/pinger.h"
#include "driver/measure/stat_keeper.h"
#include "driver/port/bin_replies.h"
#include "driver/port/ndis_client.h"
#include "driver/port/port_chain.h"
#include "driver/port/port_table.h"
#include "driver/shaping/ts_net_talker.h"
#include "driver/shaping/ts_schedule.h"
#include "driver/shaping/ts_wlimit.h"
#include "driver/port/command_routing.h"
#include "driver/control/driver_statics.h"
#include "driver/control/global_settings.h"
#include "driver/control/shared_stat_info.h"
#include "platform/machine/test_root.h"
#include "platform/nt/io.h"

namespace {

// The driver's static objects, built once for the whole run; commands are
// quiet so that the trace file does not grow with every iteration.
struct bench_driver {
    machine::test_root root;
    bench_driver()
    {
        install_driver_init_tables();
        rt::run_static_initializers();
    }
};

bench_driver& driver()
{
    static bench_driver d;
    return d;
}

// One request, its input copied in again for every call as the control
// device would (the buffer itself is reused: the driver's part is measured).
void send(benchmark::State& state, std::u16string_view line)
{
    driver();
    nt::irp request;
    request.control_code = ioctl_text_command;
    request.input_length = uint32_t(line.size() * 2);
    request.output_length = 0x10000;
    request.system_buffer.assign(0x10000, 0);
    uint64_t bytes = 0;
    for (auto _ : state) {
        std::memcpy(request.system_buffer.data(), line.data(), request.input_length);
        request.completed = false;
        text_command_ioctl(&request);
        bytes += request.information;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["reply_bytes"] = double(bytes) / double(std::max<int64_t>(1, state.iterations()));
}

void bm_global_gset(benchmark::State& state) { send(state, u"@gset latency"); }
void bm_global_help(benchmark::State& state) { send(state, u"@help"); }

void bm_port_gset(benchmark::State& state)
{
    driver();
    layer_switches switches{};
    switches.serializer = true;
    ndis_client* client = client_table_add("bench", false);
    port_chain_ref_assign(client->chain, new port_chain(client, nullptr, client->info, switches));
    client->info->is_port_open = 1;
    send(state, u"0 @gset latency");
    client_table_remove(client);
    slow_timer()->shutdown(0xFFFFFFFF);   // the port's deferred deletion shuts its chain down
}

BENCHMARK(bm_global_gset);
BENCHMARK(bm_global_help);
BENCHMARK(bm_port_gset);

}  // namespace

BENCHMARK_MAIN();
