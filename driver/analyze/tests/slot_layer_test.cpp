// slot_layer_test.cpp: the traffic slots in the analysis layer: the "slot"
// command on the layer's command road, the accounting step of analysed
// packets and the publishing into the port's status record per statistics slot.
#include "driver/analyze/tests/analyze_fixture.h"

namespace analyze_test {
namespace {

using namespace packet_test;

class slot_layer : public analyze_fixture {
protected:
    // Analyses one frame in the given direction and runs its accounting step.
    void count(const bytes& frame, int dir)
    {
        cl::transfer_block* b = make_block(frame);
        layer.analyze_packet(b, dir);
        layer.account_packet(*ts_info_of(b));
        b->release();
    }
};

TEST_F(slot_layer, command_replies_come_from_the_port_slot_table)
{
    connect();
    EXPECT_EQ(command(u"slot 3 set mode TX"), "unknown mode 'TX'\n");
    EXPECT_EQ(command(u"slot 3 set mode rx"), "rx\n");
    EXPECT_EQ(command(u"slot reset"), "all slot settings reset to default.\n");
    EXPECT_EQ(command(u"slot 3 get mode"), "max\n");
    EXPECT_EQ(command(u"slot 11"), "bad slot number or bad command '11'\n");
}

TEST_F(slot_layer, ip_packets_count_for_the_catch_all_and_publish_per_statistics_slot)
{
    connect();
    status.tx_scale = 1000;
    status.rx_scale = 1000;
    EXPECT_EQ(command(u"slot 7 set protocols *"), "*\n");
    EXPECT_EQ(command(u"slot 7 set name  all traffic"), "all traffic\n");
    EXPECT_EQ(command(u"slot 7 set mode tx"), "tx\n");
    EXPECT_EQ(command(u"slot 8 set mode total_rx"), "total_rx\n");
    layer.cons_update_rates();   // starts a fresh interval

    const bytes out = udp_frame({192, 168, 1, 10}, 5000, {1, 2, 3, 4}, 53, bytes(72, 'q'));   // 100 IP bytes
    count(out, 0);
    count(out, 0);
    bytes arp(28, 0);
    count(ethernet(0x0806, arp), 1);   // not IP: counted nowhere
    EXPECT_EQ(layer.slots.slots[6].sent, 200u);
    EXPECT_EQ(layer.slots.total_received, 0u);

    advance_ms(1000);
    layer.cons_update_rates();
    // 200 bytes in 1 s against 1000 per 100 %: 20 %.
    EXPECT_EQ(status.slots[6].speed, 20u);
    EXPECT_EQ(std::u16string(status.slots[6].name), u"all traffic");
    EXPECT_EQ(status.slots[7].speed, 0u);
    EXPECT_EQ(layer.slots.slots[6].sent, 0u);
}

TEST_F(slot_layer, connect_resets_the_slots)
{
    EXPECT_EQ(command(u"slot 2 set name x"), "x\n");
    connect();
    EXPECT_EQ(command(u"slot 2 get name"), "\n");
}

}  // namespace
}  // namespace analyze_test
