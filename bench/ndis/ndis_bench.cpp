// ndis_bench.cpp: the filter's path as users run it: the driver started, a
// LAN port open and its chain in passthrough (mode 3: the packet is made,
// looked up, runs through the port's serializer unanalysed and leaves in a
// list of its own). One list of one 1514-byte buffer goes from the protocol
// through FilterSendNetBufferLists to the simulated miniport and its
// completion back. Beside it, in the same run: mode 2 (the port's handling
// without its chain), the same list with no port (it passes untouched) and
// the simulated adapter with no filter attached. Reports ns per list ("ns"), timed in blocks of calls.
#include "bench/ports/bench_driver.h"
#include "driver/analyze/ts_analyze.h"

namespace {

using namespace bench_line;

// passthru: the mode the list is sent in; port: with the LAN port open;
// filter: with the filter attached to the adapter.
void send_lists(benchmark::State& state, int32_t passthru, bool port_open, bool filter)
{
    driver();
    the_global_settings()->passthru = passthru;
    // What the analysis tick does within 5 s of the change.
    analysis_vars_refresh();
    ndis::sim_adapter adapter(ethernet());
    if (!filter)
        adapter.detach_filter();
    ndis_client* port = port_open ? lan_port() : nullptr;
    {
        send_ring ring(adapter, udp_frame(true));
        // The first frame builds the chain; its serializer is idle again after.
        ring.send();
        drain([&adapter] { return adapter.sends_outstanding(); });
        bench::per_call(state, [&ring] { ring.send(); });
        drain([&adapter] { return adapter.sends_outstanding(); });
    }
    if (adapter.sends_outstanding() != 0 || adapter.edge_faults() != 0 || (port && !port->chain) ||
        adapter.running() != filter)
        state.SkipWithError("a list did not come back once, or the port or filter was not there");
    the_global_settings()->passthru = 0;
    analysis_vars_refresh();
    finish(state, port);
}

void bm_filter_path_port_open(benchmark::State& state) { send_lists(state, 3, true, true); }
void bm_filter_path_port_handling_only(benchmark::State& state) { send_lists(state, 2, true, true); }
void bm_filter_path_without_port(benchmark::State& state) { send_lists(state, 0, false, true); }
void bm_adapter_without_filter(benchmark::State& state) { send_lists(state, 0, false, false); }

BENCHMARK(bm_filter_path_port_open);
BENCHMARK(bm_filter_path_port_handling_only);
BENCHMARK(bm_filter_path_without_port);
BENCHMARK(bm_adapter_without_filter);

}  // namespace

BENCHMARK_MAIN();
