// class_display_test.cpp: "cperf" on a LAN port of the simulated adapter:
// once per slot, under the fake clock, the port's trace gets a line of what
// the classes sent by priority, after a header.
#include <gtest/gtest.h>

#include <string>

#include "driver/control/settings_loader.h"
#include "driver/port/port_chain.h"
#include "driver/port/tests/ports_fixture.h"

using namespace ndis_test;
using namespace ports_test;

TEST(class_display, cperf_shows_a_line_per_slot_of_what_the_classes_sent)
{
    ports_driver d;
    ASSERT_EQ(d.drv.control(0x80002030), nt::status::success);   // the settings load
    ASSERT_TRUE(settings_loaded);
    ndis::sim_adapter& a = d.add(ethernet());
    ndis_client* p = lan_port();
    std::copy(router_mac.begin(), router_mac.end(), p->info->router_mac.b.begin());
    ASSERT_TRUE(a.protocol_send({{outbound({8, 8, 8, 8})}}));
    ASSERT_NE(p->chain, nullptr);
    port_chain& c = *p->chain;
    EXPECT_EQ(run(c, "cperf on"), "cperf switched on.\n");
    // The keeper's window starts at the port's start: its slot ticks run
    // once the clock has left it, 32 slots on.
    for (int i = 0; i < 34; ++i) {
        d.drv.clock.advance_ms(1000);
        run_slow_jobs();
        drain(&c);
    }
    // Frames every 100 ms for four slots.
    for (int i = 0; i < 42; ++i) {
        ASSERT_TRUE(a.protocol_send({{outbound({8, 8, 8, 8})}}));
        d.drv.clock.advance_ms(100);
        run_slow_jobs();
        drain(&c);
    }
    const std::string trace = d.trace.take();
    // The LAN port has net_talk on: the peers' part (empty: no peer heard),
    // then the port's own, each with its sum; the frames went straight out
    // (no send shaping), so no class released anything from a queue. A
    // header, then a row per slot.
    const std::string header = "\n    sum |     sum\n", row = "      0 |       0\n";
    const size_t at = trace.find(header);
    ASSERT_NE(at, std::string::npos) << trace;
    size_t rows = 0;
    for (size_t i = trace.find(row, at); i != std::string::npos; i = trace.find(row, i + 1))
        ++rows;
    EXPECT_GE(rows, 3u) << trace;
    EXPECT_EQ(run(c, "cperf off"), "cperf switched off.\n");
}
