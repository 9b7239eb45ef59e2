// flow_order_test.cpp: frames of one flow leave a port in the order they
// came, whatever thread of the port's serializer runs them: several senders
// at once, each with flows of its own, on ports with 1, 2, 4 and 8
// workers, both ways; frames of different flows may interleave.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "driver/common/serializer.h"
#include "driver/control/global_settings.h"
#include "driver/port/port_chain.h"
#include "driver/port/tests/ports_fixture.h"
#include "platform/nt/irql.h"
#include "platform/nt/processor_count.h"

using namespace ndis_test;
using namespace ports_test;

namespace {

constexpr uint32_t senders = 5, flows_per_sender = 10, frames_per_flow = 30;

// A flow is named by its UDP port; a frame's number within its flow sits
// in its first payload bytes.
ndis::frame numbered(bool out, uint16_t flow, uint32_t n)
{
    ndis::frame f = out ? ipv4_frame(router_mac, own_mac, own_ip, {8, 8, 8, 8}, flow, 443, 64, 32)
                        : ipv4_frame(own_mac, router_mac, {8, 8, 8, 8}, own_ip, 443, flow, 64, 32);
    f[42] = uint8_t(n >> 8);
    f[43] = uint8_t(n);
    return f;
}

// The frame numbers of each flow in the order the frames left.
std::map<uint16_t, std::vector<uint32_t>> by_flow(const std::vector<ndis::frame>& frames, bool out)
{
    std::map<uint16_t, std::vector<uint32_t>> flows;
    for (const ndis::frame& f : frames) {
        if (f.size() < 44 || f[23] != 17)
            continue;
        const size_t port_at = out ? 34 : 36;
        const uint16_t flow = uint16_t(f[port_at] << 8 | f[port_at + 1]);
        if (flow >= 20000 && flow < 21000)
            flows[flow].push_back(uint32_t(f[42] << 8 | f[43]));
    }
    return flows;
}

}  // namespace

TEST(flow_order, frames_of_one_flow_leave_in_order_on_every_worker_count)
{
    // The worker count follows the processors: a machine of at least eight
    // runs every count here, on a two-core host too.
    nt::set_processors_at_least(8);
    struct restore {
        ~restore() { nt::set_processors_at_least(0); }
    } restore_processors;
    for (const uint32_t workers : {1u, 2u, 4u, 8u}) {
        ports_driver d;
        the_global_settings()->worker_threads = workers;
        ndis::sim_adapter& a = d.add(ethernet());
        ndis_client* p = lan_port();
        // The first frame builds the port's chain.
        ASSERT_TRUE(a.protocol_send({{outbound({8, 8, 8, 8}, 53)}}));
        ASSERT_NE(p->chain, nullptr);
        ASSERT_NE(p->chain->serializer, nullptr);
        EXPECT_EQ(p->chain->serializer->core.worker_count, workers);
        for (const bool out : {true, false}) {
            std::vector<std::thread> threads;
            for (uint32_t s = 0; s < senders; ++s)
                threads.emplace_back([&a, s, out] {
                    for (uint32_t n = 0; n < frames_per_flow; ++n)
                        for (uint32_t f = 0; f < flows_per_sender; ++f) {
                            const ndis::frame frame = numbered(out, uint16_t(20000 + s * 100 + f), n);
                            out ? a.protocol_send({{frame}}) : a.wire_receive({{frame}});
                        }
                });
            for (std::thread& t : threads)
                t.join();
        }
        // Every frame has left once the serializer's workers have run what
        // waited (the deadline only ends a hang).
        const size_t each_way = senders * flows_per_sender * frames_per_flow;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while ((a.protocol_frames().size() < each_way || a.wire_frames().size() <= each_way) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (const bool out : {true, false}) {
            const auto flows = by_flow(out ? a.wire_frames() : a.protocol_frames(), out);
            ASSERT_EQ(flows.size(), senders * flows_per_sender) << workers << (out ? " out" : " in");
            std::vector<uint32_t> in_order(frames_per_flow);
            for (uint32_t n = 0; n < frames_per_flow; ++n)
                in_order[n] = n;
            for (const auto& [flow, numbers] : flows)
                ASSERT_EQ(numbers, in_order) << "flow " << flow << " with " << workers << " workers"
                                             << (out ? " out" : " in");
        }
        EXPECT_EQ(a.edge_faults(), 0u);
    }
}
