// ndis_bench.cpp: the filter's pass-through on the send path: one list of
// one 1514-byte buffer handed to FilterSendNetBufferLists, sent down to the
// simulated miniport, completed to FilterSendNetBufferListsComplete and
// back to the protocol; the same list with no filter attached gives the
// simulated adapter's own share.
#include <benchmark/benchmark.h>

#include "driver/ndis/filter_callbacks.h"
#include "driver/ndis/filter_registration.h"
#include "platform/machine/test_root.h"
#include "platform/ndis/filter_driver.h"
#include "platform/ndis/sim.h"

namespace {

ndis::adapter_description ethernet()
{
    ndis::adapter_description d;
    d.key_name = u"0001";
    d.instance_name = u"Bench Ethernet";
    d.net_cfg_instance_id = u"{0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9}";
    return d;
}

// The filter registered with its callbacks, as the driver registers it.
struct registered {
    host::driver_object driver;
    ndis::handle handle = nullptr;
    registered()
    {
        const ndis::filter_driver_characteristics c = filter_characteristics(30);
        ndis::register_filter_driver(&driver, &driver, c, &handle);
    }
    ~registered() { ndis::deregister_filter_driver(handle); }
};

void send_and_complete(benchmark::State& state, bool with_filter)
{
    machine::test_root root;
    std::unique_ptr<registered> filter;
    if (with_filter)
        filter = std::make_unique<registered>();
    ndis::sim_adapter adapter(ethernet());
    if (adapter.running() != with_filter) {
        state.SkipWithError("the filter did not attach as expected");
        return;
    }
    ndis::net_buffer_list* l = adapter.protocol_reusable({ndis::frame(1514, 0x5a)});
    for (auto _ : state)
        adapter.protocol_send_reusable(l);
    if (adapter.sends_outstanding() != 0 || adapter.edge_faults() != 0)
        state.SkipWithError("a list did not come back once");
    adapter.protocol_release(l);
    state.SetItemsProcessed(state.iterations());
}

void bm_send_through_filter(benchmark::State& state) { send_and_complete(state, true); }
void bm_send_without_filter(benchmark::State& state) { send_and_complete(state, false); }

BENCHMARK(bm_send_through_filter);
BENCHMARK(bm_send_without_filter);

}  // namespace

BENCHMARK_MAIN();
