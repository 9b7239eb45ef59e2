// estimators_test.cpp: line bytes of packets for every counting method,
// offloaded packets split into segments, cell fitting, rate conversions and
// the factory's unknown methods.
#include <gtest/gtest.h>

#include "driver/measure/estimators.h"
#include "driver/measure/tests/keeper_fixture.h"

namespace {

estimator_packet packet(uint32_t ip_len, uint32_t header = 14 + 40, bool tcp = true, uint8_t flags = 0x10)
{
    estimator_packet p;
    p.ip_len = ip_len;
    p.header_len = header;
    p.tcp = tcp;
    p.tcp_flags = flags;
    return p;
}

// A large send of ip_len with the MSS, or a coalesced receive of segments
// with extra bare ones.
estimator_packet large(uint32_t ip_len, bool received, uint32_t segment, uint32_t extra = 0)
{
    estimator_packet p = packet(ip_len, 14 + 40, true, 0x18);
    p.large = true;
    p.received = received;
    p.segment = segment;
    p.extra = extra;
    return p;
}

std::unique_ptr<estimator_base> make(uint32_t method)
{
    std::unique_ptr<estimator_base> e;
    EXPECT_TRUE(estimator_create(e, method)) << method;
    return e;
}

}  // namespace

TEST(estimators, line_bytes_per_method)
{
    estimator_packet rx40 = packet(40);
    rx40.received = true;
    struct row {
        uint32_t method;
        estimator_packet p;
        uint32_t line;
    };
    const row rows[] = {
        {1, packet(40), 96},                       // pppoe pure ACK: max(48, 46) + 32 -> 2 cells
        {1, packet(1492), 1536},                   // 1500 + 32 -> 32 cells
        {9, packet(20, 34, false, 0), 96},         // bridged: the 46-byte minimum, then 32: 2 cells
        {2, packet(40), 96},                       // pppoa_vc_mux: 46 + 10 -> 2 cells
        {8, packet(1492), 1536},                   // adaptive counts as pppoe
        {3, packet(1500, 54, true, 0x18), 1485},   // isdn PSH|ACK: header-compressed
        {3, packet(60, 54, true, 0x02), 61},       // isdn SYN
        {3, packet(100, 28, false, 0), 102},       // isdn UDP: 100 * 4411 / 4341 + 1
        {5, packet(1500), 1500},                   // raw_ip
        {10, packet(40), 1500},                    // frame_count
        {11, packet(40), 40},                      // cable_mixed sent: raw IP
        {11, rx40, 1500},                          // cable_mixed received: a frame
        {12, packet(1500), 1536},                  // vdsl: 1508 + 8 -> 32 cells
        // A large send of 2920 + 40 with MSS 1460: two segments of 1500.
        {5, large(2960, false, 1460), 3000},
        {1, large(2960, false, 1460), 2 * 33 * 48},
        {10, large(2960, false, 1460), 3000},
        // A coalesced receive of two segments and one bare ACK.
        {5, large(3000, true, 2, 1), 3080},
        {10, large(3000, true, 2, 1), 4500},
        {11, large(3000, true, 2, 1), 4500},
        {1, large(3000, true, 2, 1), 2 * 33 * 48 + 96},
    };
    for (const row& r : rows) {
        auto e = make(r.method);
        EXPECT_EQ(e->wire_size(r.p), r.line) << "method " << r.method << " ip " << r.p.ip_len;
    }
}

TEST(estimators, cell_fit_takes_a_smaller_payload_only_when_it_fills_cells_better)
{
    EXPECT_EQ(make(1)->fit_cells(1460), 1448u);   // 1448 + 40 = 31 whole cells
    EXPECT_EQ(make(1)->fit_cells(1448), 1448u);
    EXPECT_EQ(make(8)->fit_cells(1460), 1460u);   // adaptive fits nothing
    EXPECT_EQ(make(5)->fit_cells(1460), 1460u);
}

TEST(estimators, rate_conversions_floor_the_size_at_1024)
{
    auto pppoe = make(1);
    EXPECT_EQ(pppoe->ip_to_line_rate(0, 100000, 500), 107812u);
    EXPECT_EQ(pppoe->ip_to_line_rate(0, 100000, 1024), 107812u);
    EXPECT_EQ(pppoe->line_to_ip_rate(1, 107812, 500), 99999u);
    auto isdn = make(3);
    EXPECT_EQ(isdn->ip_to_line_rate(0, 100000, 2000), 98150u);
    EXPECT_EQ(isdn->line_to_ip_rate(0, 98150, 2000), 100000u);
    EXPECT_EQ(make(5)->ip_to_line_rate(0, 12345, 100), 12345u);
}

TEST(estimators, unknown_methods_are_traced_and_keep_the_estimator)
{
    keeper_test::trace_capture trace;
    std::unique_ptr<estimator_base> e;
    ASSERT_TRUE(estimator_create(e, 8));
    estimator_base* before = e.get();
    EXPECT_FALSE(estimator_create(e, 0));
    EXPECT_FALSE(estimator_create(e, 13));
    EXPECT_EQ(e.get(), before);
    EXPECT_EQ(trace.take(), "unknown space_method 0\nunknown space_method 13\n");
    EXPECT_STREQ(estimator_method_name(9), "bridged_over_aal5");
    EXPECT_STREQ(estimator_method_name(13), "?");
}
