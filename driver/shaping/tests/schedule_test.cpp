// schedule_test.cpp: the scheduler layer's queues under the fake clock: the
// pace of a limit class, blocked classes, the queue bounds, the class
// counters, the markings, priorities, delays and the port credit.
#include "driver/shaping/tests/schedule_fixture.h"

#include "common/packet/checksum.h"

using namespace schedule_test;

namespace {
// Bytes of the frames that reached the bottom, behind their Ethernet header.
uint32_t ip_bytes_of(const std::vector<bytes>& frames, size_t from = 0)
{
    uint32_t n = 0;
    for (size_t i = from; i < frames.size(); ++i)
        n += uint32_t(frames[i].size() - 14);
    return n;
}
}  // namespace

TEST_F(schedule_fixture, a_limit_class_sends_its_credit_at_once_then_one_packet_per_100_ms)
{
    command(u"limit class up -speed 10000");
    command(u"limit filter -A -udp-dport 5000 -c up");
    for (int i = 0; i < 30; ++i)
        send(datagram(1000));
    // A full credit of one second: 10,000 bytes, and the packet that takes
    // the credit below 0.
    EXPECT_EQ(sent(), 11u);
    EXPECT_EQ(ip_bytes_of(sink.sent), 11000u);
    for (int step = 1; step <= 5; ++step) {
        const size_t before = sent();
        advance_ms(50);
        EXPECT_EQ(sent(), before) << step;
        advance_ms(50);
        EXPECT_EQ(sent(), before + 1) << step;
    }
    traffic_class& up = *limit_set_find_class(scheduler.lim_set, u"up");
    EXPECT_EQ(up.packets_sent, 16u);
    EXPECT_EQ(up.packets_queued_total, 30u);
    EXPECT_EQ(up.bytes_in_queue, 14u * 1000u);
    // A long pause fills the credit only up to one second again.
    advance_ms(60'000);
    EXPECT_EQ(sent(), 16u + 11u);
    EXPECT_GE(up.credit, -1'500'000);
}

TEST_F(schedule_fixture, a_class_whose_rate_is_0_is_blocked)
{
    struct row {
        const char16_t* class_line;
        uint32_t port_rate;
    };
    // A share of a port rate of 0, and of one too small for a byte.
    const row rows[] = {{u"limit class zero -speed 1%", 0}, {u"limit class zero -speed 1%", 50}};
    for (const row& r : rows) {
        command(r.class_line);
        command(u"limit filter -A -udp-dport 5000 -c zero");
        scheduler.port_rate = r.port_rate;
        const size_t before = sent();
        for (int i = 0; i < 3; ++i)
            send(datagram(500));
        advance_ms(10'000);
        EXPECT_EQ(sent(), before) << std::string(r.class_line, r.class_line + 10);
        traffic_class& zero = *limit_set_find_class(scheduler.lim_set, u"zero");
        EXPECT_EQ(zero.packets_in_queue, 3u);
        // Other traffic goes on.
        send(datagram(500, 6000));
        EXPECT_EQ(sent(), before + 1);
        command(u"limit class zero -D");
    }
}

TEST_F(schedule_fixture, a_class_queue_is_bounded_by_the_keepers_limit_and_the_port_by_a_fixed_bound)
{
    command(u"limit class slow -speed 1000");
    command(u"limit filter -A -udp-dport 5000 -c slow");
    keeper.queue_limit = 3000;
    for (int i = 0; i < 10; ++i)
        send(datagram(1000));
    // Two leave on the first credit, three wait, five overflow.
    EXPECT_EQ(sent(), 2u);
    EXPECT_EQ(scheduler.lim_set.overflow_packets, 5u);
    EXPECT_EQ(scheduler.lim_set.overflow_bytes, 5000u);
    // The fixed bound holds for every packet, also for those the keeper's
    // limit lets pass (resets and the driver's own test pings).
    keeper.queue_limit = 0x7FFFFFFF;
    const uint32_t over = scheduler.lim_set.overflow_packets;
    for (uint32_t i = 0; i < max_port_queue_packets + 10; ++i) {
        cl::transfer_block* b = analyze_test::make_block(datagram(60));
        b->pkt.ping_kind = 1;
        analysis.send(b);
    }
    EXPECT_EQ(scheduler.queued_packets, max_port_queue_packets);
    EXPECT_EQ(scheduler.lim_set.overflow_packets - over, 13u);
}

TEST_F(schedule_fixture, classes_count_what_they_sent_and_the_drop_class_what_it_dropped)
{
    command(u"class web -prio 5");
    command(u"filter -A -udp-dport 443 -c web");
    command(u"filter -A -udp-dport 25 -c drop");
    for (uint16_t port : {443, 443, 25, 53})
        send(datagram(100, port));
    EXPECT_EQ(sent(), 3u);
    const traffic_class& web = *limit_set_find_class(scheduler.reg_set, u"web");
    EXPECT_EQ(web.packets_sent, 2u);
    EXPECT_EQ(web.bytes_sent, 200u);
    EXPECT_EQ(scheduler.reg_set.default_class.packets_sent, 1u);
    EXPECT_EQ(scheduler.reg_set.drop.packets_queued_total, 1u);
    EXPECT_EQ(status.tx_drops, 1u);
    const std::string cstat = command(u"cstat web");
    EXPECT_NE(cstat.find("  sent                2 ( 66%) packets"), std::string::npos) << cstat;
    EXPECT_NE(cstat.find(" 200 ( 66%) bytes\n"), std::string::npos) << cstat;
    EXPECT_EQ(cstat.find("in queue"), std::string::npos) << cstat;
}

TEST_F(schedule_fixture, markings_dscp_tos_and_vlan)
{
    struct row {
        const char16_t* options;
        uint8_t tos_in, tos_out;
        uint16_t vlan_out;
    };
    const row rows[] = {
        {u"-dscp 46", 0x03, 0xBB, 0},
        {u"-dscp 0", 0xFF, 0x03, 0},
        {u"-tos 16", 0x03, 0x10, 0},
        {u"-vlan-prio 5", 0x00, 0x00, 0xB000},
        {u"-vlan-id 42", 0x00, 0x00, 0x102A},
    };
    for (const row& r : rows) {
        command(u"class mark -D");
        command(std::u16string(u"class mark -prio 1 ") + r.options);
        command(u"filter -D 0");
        command(u"filter -A -udp-dport 5000 -c mark");
        const size_t before = sent();
        cl::transfer_block* b = analyze_test::make_block(datagram(100, 5000, r.tos_in));
        cl::transfer_block* held = b;
        b->add_ref();
        analysis.send(b);
        ASSERT_EQ(sent(), before + 1);
        const bytes& out = sink.sent.back();
        EXPECT_EQ(out[15], r.tos_out) << int(r.tos_in);
        EXPECT_EQ(cl::inet_checksum(0, out.data() + 14, 20), 0) << int(r.tos_in);
        EXPECT_EQ(held->pkt.vlan_tag, r.vlan_out);
        held->release();
    }
}

TEST_F(schedule_fixture, the_regular_pass_keeps_class_delays_and_priorities)
{
    command(u"class late -prio 9 -delay 20");
    command(u"class high -prio 7");
    command(u"filter -A -udp-dport 1 -c late");
    command(u"filter -A -udp-dport 2 -c high");
    send(datagram(100, 1));
    EXPECT_EQ(sent(), 0u);   // the delay of 20 ms has not passed
    send(datagram(100, 2));
    EXPECT_EQ(sent(), 1u);
    advance_ms(19);
    EXPECT_EQ(sent(), 1u);
    advance_ms(1);
    EXPECT_EQ(sent(), 2u);
}

TEST_F(schedule_fixture, the_port_credit_is_capped_and_its_excess_counted)
{
    scheduler.set_rate(0, 100000, 15000);
    advance_ms(100);
    EXPECT_EQ(scheduler.port_credit, 15000);
    EXPECT_GT(keeper.credit_overflow, 0u);
    // A debt is taken from the credit.
    scheduler.set_rate(40000, 100000, 15000);
    EXPECT_EQ(scheduler.port_credit, 15000 - 40000);
}

TEST_F(schedule_fixture, slot_histogram_by_priority)
{
    command(u"class a -prio 5");
    command(u"class b -prio 3 -speed 1000,1");
    command(u"filter -A -udp-dport 1 -c a");
    command(u"filter -A -udp-dport 2 -c b");
    send(datagram(100, 1));
    send(datagram(200, 2));
    send(datagram(300, 3));
    prio_histogram hist{{9, 77}};
    scheduler.collect_class_prios(hist, true);
    const prio_histogram expected{{9, 0}, {5, 100}, {1, 200}, {0, 300}};
    EXPECT_EQ(hist, expected);
    scheduler.collect_class_prios(hist, true);
    EXPECT_EQ(hist, (prio_histogram{{9, 0}, {5, 0}, {1, 0}, {0, 0}}));
}

TEST_F(schedule_fixture, the_keepers_slot_tick_takes_the_histogram_when_one_slot_passed)
{
    command(u"class a -prio 5");
    command(u"filter -A -udp-dport 1 -c a");
    parts.schedule = &scheduler;
    keeper.chain = &parts;
    send(datagram(100, 1));
    keeper.slot_tick(1);
    EXPECT_EQ(keeper.prio_hist, (prio_histogram{{5, 100}}));
    // Several slots at once: what was released belongs to none of them.
    send(datagram(100, 1));
    keeper.slot_tick(3);
    EXPECT_EQ(keeper.prio_hist, (prio_histogram{{5, 0}}));
    keeper.chain = nullptr;
}

TEST(scale_count_ppm, cases)
{
    struct row {
        uint32_t value, factor, result;
    };
    const row rows[] = {{5, 1000000, 5}, {1, 500000, 0}, {0, 2000000, 0}, {10, 500000, 5},
                        {10, 999999, 9}, {3, 1100000, 2}, {1000, 1500000, 1500}};
    for (const row& r : rows)
        EXPECT_EQ(scale_count_ppm(r.value, r.factor), r.result) << r.value << " " << r.factor;
}
