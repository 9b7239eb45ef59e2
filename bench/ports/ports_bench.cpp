// ports_bench.cpp: a 1514-byte frame to 8.8.8.8 sent by the protocol through
// packet entry, the port lookup and the port's pass-through chain down to the
// simulated miniport and completed back (the same list without a port goes
// down untouched); a received frame the same way up; and the port lookup of
// a frame alone. Reports ns per packet ("ns"), timed in blocks of calls.
#include "bench/ports/bench_driver.h"

namespace {

using namespace bench_line;

void send(benchmark::State& state, bool with_port)
{
    driver();
    ndis::sim_adapter adapter(ethernet());
    ndis_client* port = with_port ? lan_port() : nullptr;
    {
        send_ring ring(adapter, udp_frame(true));
        // The first frame builds the chain; its serializer is idle again after.
        ring.send();
        drain([&adapter] { return adapter.sends_outstanding(); });
        bench::per_call(state, [&ring] { ring.send(); });
        drain([&adapter] { return adapter.sends_outstanding(); });
    }
    if (adapter.sends_outstanding() != 0 || adapter.edge_faults() != 0 || (port && !port->chain))
        state.SkipWithError("a list did not come back once, or no port took the frame");
    finish(state, port);
}

void receive(benchmark::State& state, bool with_port)
{
    driver();
    ndis::sim_adapter adapter(ethernet());
    ndis_client* port = with_port ? lan_port() : nullptr;
    const std::vector<std::vector<ndis::frame>> lists = {{udp_frame(false)}};
    adapter.wire_receive(lists);
    drain([&adapter] { return adapter.receives_outstanding(); });
    bench::per_call(state, [&adapter, &lists] { adapter.wire_receive(lists); });
    drain([&adapter] { return adapter.receives_outstanding(); });
    if (adapter.receives_outstanding() != 0 || adapter.edge_faults() != 0 || (port && !port->chain))
        state.SkipWithError("a list did not come back once, or no port took the frame");
    finish(state, port);
}

void bm_send_through_port(benchmark::State& state) { send(state, true); }
void bm_send_without_port(benchmark::State& state) { send(state, false); }
void bm_receive_through_port(benchmark::State& state) { receive(state, true); }
void bm_receive_without_port(benchmark::State& state) { receive(state, false); }

void bm_port_lookup(benchmark::State& state)
{
    driver();
    ndis::sim_adapter adapter(ethernet());
    ndis_connection* connection = adapter_list.empty() ? nullptr : adapter_list.front();
    ndis_client* port = lan_port();
    ndis::frame f = udp_frame(true);
    cl::mem_block_rd rd(f.data(), uint32_t(f.size()));
    cl::packet_info info;
    uint32_t flags = 0;
    bench::per_call(state, [&] {
        rd.set_pos(14);
        ndis_client* p = client_for_packet(connection, f.data(), rd, false, false, info, flags);
        if (p)
            client_release_locked(p);
        return p;
    });
    if (!port->chain)
        state.SkipWithError("the port did not take the frame");
    finish(state, port);
}

BENCHMARK(bm_send_through_port);
BENCHMARK(bm_send_without_port);
BENCHMARK(bm_receive_through_port);
BENCHMARK(bm_receive_without_port);
BENCHMARK(bm_port_lookup);

}  // namespace

BENCHMARK_MAIN();
