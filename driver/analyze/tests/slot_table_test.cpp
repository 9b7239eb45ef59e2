// slot_table_test.cpp: traffic slots: counting by protocol, program and
// catch-all, the published numbers of every counting mode, names, and the
// slot command's in-memory words and their replies.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "driver/analyze/slot_table.h"
#include "driver/classify/l7/l7_protocols.h"
#include "driver/control/shared_stat_info.h"

namespace {

// Fixture that owns both ends of the slot table: tests write scales and speeds into `record`,
// drive `table` through commands and packets, then read the results back from `record`. The table
// works through pointers into `record`, so `record` is declared first and therefore outlives it.
class slots : public ::testing::Test {
protected:
    slots()
    {
        // The order matters and the compiler can't check it: the receive pointer comes before the
        // transmit pointer in both pairs, and swapping two of them would still compile.
        slot_owner owner{&record.rx_scale, &record.tx_scale, &record.total_rx_speed, &record.total_tx_speed,
                         record.slots};
        // 1000 is the clock the first interval counts from, so a tick at 1000 + 1000000 measures
        // exactly 1000000.
        slot_table_create(table, owner, 1000);
    }
    // The fixed clock of 5000 doesn't move the interval's start when a mode or protocol is set:
    // the tick test below still measures 1000000 from creation, not 996000.
    std::string run(const char16_t* text) { return slot_table_command(table, text, 5000); }
    // Slot numbers start at 1 as in the commands, array positions at 0.
    std::u16string published_name(int n) { return record.slots[n - 1].name; }

    stat_info record{};
    slot_table table;
};

int first_protocol_id(const char* name)
{
    // An unknown name gives -1, so callers must check it before casting to unsigned.
    auto id = l7_id_by_name(name);
    return id ? *id : -1;
}

TEST_F(slots, share_truncates_rounds_up_and_caps_at_one_hundred)
{
    struct row {
        // The share is bytes x 100 000 000 / interval / scale. The capped row gives 10000000 x 100
        // = 1 000 000 000, divided by 1000 is 1 000 000, cut to 100. Rounding up applies only to a
        // nonzero t, as the first row stays 0.
        uint32_t bytes, scale, interval, want;
    } rows[] = {
        {0, 1000, 1000000, 0},
        {1000, 0, 1000000, 0},          // no scale publishes 0
        {1, 100000000, 1000000, 1},     // t = 100, rounds up to 1
        {500, 1000, 1000000, 50},       // t = 50 000: half of 100 000 per 100 %
        {10000000, 1000, 1000000, 100}, // capped
        {1, 1, 1, 100},
    };
    for (const row& r : rows)
        EXPECT_EQ(slot_share(r.bytes, r.scale, r.interval), r.want) << r.bytes << " " << r.scale;
}

TEST_F(slots, after_reset_every_slot_publishes_zero_with_an_empty_name)
{
    // With nonzero scales the zeros below come from empty counters, not from the rule that a
    // missing scale publishes 0.
    record.rx_scale = record.tx_scale = 1000;
    // Stale values in the third slot show that the tick overwrites what was published before.
    record.slots[2].speed = 77;
    record.slots[2].name[0] = u'x';
    EXPECT_EQ(run(u"reset"), "all slot settings reset to default.\n");
    EXPECT_EQ(run(u"clear"), "all slot settings reset to default.\n");
    slots_tick(table, 2000000);
    for (int n = 1; n <= slot_count; ++n) {
        EXPECT_EQ(record.slots[n - 1].speed, 0u);
        EXPECT_EQ(published_name(n), u"");
    }
    // With nothing assigned the list shrinks to the catch-all alone instead of naming all
    // protocols.
    EXPECT_EQ(run(u"unused protocols"), "*\n");
    EXPECT_EQ(run(u"unused programs"), "*\n");
}

TEST_F(slots, protocol_slot_wins_over_program_slot_and_catch_alls)
{
    int http = first_protocol_id("HTTP_C");
    ASSERT_GE(http, 0);
    EXPECT_EQ(run(u"2 set protocols http_c"), "HTTP_C\n");
    // The vector is indexed by program number and holds slot numbers from 1, with -1 for none.
    // Size 8 keeps programs 5 and 6 in range.
    table.program_slot.assign(8, -1);
    table.program_slot[5] = 5;
    slots_account(table, false, uint32_t(http), 5, 100);   // both assigned: protocol first
    slots_account(table, true, 0, 5, 40);                  // program only
    slots_account(table, true, 0, 6, 7);                   // neither: no slot
    EXPECT_EQ(table.slots[1].sent, 100u);
    EXPECT_EQ(table.slots[4].received, 40u);
    EXPECT_EQ(table.total_sent, 100u);
    // Totals include packets that no slot took: 40 + 7 = 47.
    EXPECT_EQ(table.total_received, 47u);
}

TEST_F(slots, protocol_catch_all_takes_every_packet)
{
    EXPECT_EQ(run(u"7 set protocols *"), "*\n");
    slots_account(table, false, 3, 9, 10);
    slots_account(table, true, 0, 0, 20);
    EXPECT_EQ(table.slots[6].sent, 10u);
    EXPECT_EQ(table.slots[6].received, 20u);
    // Once a slot holds the catch-all, it is no longer offered as unused.
    EXPECT_EQ(run(u"unused protocols").find('*'), std::string::npos);
}

TEST_F(slots, tick_publishes_each_mode_and_zeroes_the_counters)
{
    record.tx_scale = 1000;    // 1000 per 100 %: bytes x 100 000 000 / interval / scale
    record.rx_scale = 2000;
    record.total_tx_speed = 5;
    record.total_rx_speed = -3;
    const char16_t* modes[] = {u"tx", u"rx", u"max", u"total_tx", u"total_rx", u"total_max", u"nettalk_tx",
                               u"nettalk_rx", u"nettalk_max"};
    for (int n = 1; n <= 9; ++n) {
        std::u16string cmd = std::u16string(u"") + char16_t(u'0' + n) + u" set mode " + modes[n - 1];
        run(cmd.c_str());
    }
    // Gives slot 1 all the traffic. Slots 2 and 3 hold nothing, so their own-traffic modes publish
    // 0, while slots 4 to 9 need no assignment.
    run(u"1 set protocols *");
    // 1 s interval: 300 sent bytes give 30 % of tx, 500 received 25 % of rx.
    slots_account(table, false, 0, 0, 300);
    slots_account(table, true, 0, 0, 500);
    slots_tick(table, 1000 + 1000000);
    // Received share is 500 x 100 / 2000 = 25, so total_max takes 30. Slot 9 takes 5 over -3,
    // where an unsigned comparison would pick -3. Slot 10 keeps the default mode and has no
    // traffic.
    uint32_t want[] = {30, 0, 0, 30, 25, 30, 5, uint32_t(-3), 5, 0};
    for (int n = 1; n <= slot_count; ++n)
        EXPECT_EQ(record.slots[n - 1].speed, want[n - 1]) << "slot " << n;
    EXPECT_EQ(table.slots[0].sent, 0u);
    EXPECT_EQ(table.total_received, 0u);
    EXPECT_EQ(table.tick_interval, 1000000u);
}

TEST_F(slots, nettalk_max_compares_signed_and_a_zero_interval_counts_as_one)
{
    record.total_tx_speed = -10;
    record.total_rx_speed = -20;
    run(u"1 set mode nettalk_max");
    slots_tick(table, 1000);   // same clock as the reset
    // An interval of 0 would divide by zero in the share, so it is raised to 1.
    EXPECT_EQ(table.tick_interval, 1u);
    EXPECT_EQ(record.slots[0].speed, uint32_t(-10));
}

TEST_F(slots, names_and_modes)
{
    // Mode words are case-sensitive, and a refused one leaves the default "max" in place.
    EXPECT_EQ(run(u"3 set mode TX"), "unknown mode 'TX'\n");
    EXPECT_EQ(run(u"3 get mode"), "max\n");
    EXPECT_EQ(run(u"3 set mode total_rx extra"), "total_rx\n");
    // Leading spaces are dropped, inner ones kept, and the name is cut to 23 characters: 10 + 1 +
    // 12.
    EXPECT_EQ(run(u"1 set name   abcdefghij klmnopqrstuvwxyz0123"), "abcdefghij klmnopqrstuv\n");
    EXPECT_EQ(run(u"1 get name"), "abcdefghij klmnopqrstuv\n");
    slots_tick(table, 3000);
    EXPECT_EQ(published_name(1), u"abcdefghij klmnopqrstuv");
    // A stored mode out of range is clamped to the nearest end: 42 reads as the last mode, -4 as
    // the first.
    table.slots[4].mode = 42;
    EXPECT_EQ(run(u"5 get mode"), "nettalk_max\n");
    table.slots[4].mode = -4;
    EXPECT_EQ(run(u"5 get mode"), "tx\n");
}

TEST_F(slots, command_errors)
{
    // The reply quotes the first word that could not be used. The protocol row ends in an extra
    // empty line because the slot's list, still empty, follows the error.
    struct row {
        const char16_t* command;
        const char* reply;
    } rows[] = {
        {u"11 show", "bad slot number or bad command '11'\n"},
        {u"0 show", "bad slot number or bad command '0'\n"},
        {u"frob", "bad slot number or bad command 'frob'\n"},
        {u"", "bad slot number or bad command ''\n"},
        {u"4 frob", "bad slot command 'frob'\n"},
        {u"4 get colour", "bad slot option 'colour'\n"},
        {u"unused things", "bad slot option 'things'\n"},
        {u"2 set protocols nosuchprotocol", "l7-protocol 'nosuchprotocol' unrecognized\n\n"},
    };
    for (const row& r : rows)
        EXPECT_EQ(run(r.command), r.reply) << std::string(r.command, r.command + std::char_traits<char16_t>::length(r.command));
}

TEST_F(slots, set_replaces_add_keeps_and_an_unknown_name_changes_nothing)
{
    EXPECT_EQ(run(u"4 set protocols HTTP_C"), "HTTP_C\n");
    EXPECT_EQ(run(u"4 add protocols dns_c : NTP"), "DNS_C:HTTP_C:NTP\n");
    // One unknown name cancels the whole addition: SSH is valid but is not added either.
    EXPECT_EQ(run(u"4 add prots nosuch:SSH"), "l7-protocol 'nosuch' unrecognized\nDNS_C:HTTP_C:NTP\n");
    EXPECT_EQ(run(u"4 set prots DNS_C"), "DNS_C\n");
    EXPECT_EQ(run(u"4 show"), "slot 4 ():\n  mode:       max\n  categories: \n  protocols:  DNS_C\n  programs:   \n\n");
    std::string unused = run(u"unused protocols");
    // The second "set" released HTTP_C, so it is unused again, while DNS_C is still held.
    EXPECT_NE(unused.find("HTTP_C"), std::string::npos);
    EXPECT_EQ(unused.find("DNS_C:"), std::string::npos);
    EXPECT_EQ(unused.substr(unused.size() - 2), "*\n");
    std::string all;
    for (int n = 1; n <= slot_count; ++n) {
        // Slot 10 needs two characters, which the single-digit arithmetic can't produce.
        std::u16string word = n == 10 ? u"10" : std::u16string(1, char16_t(u'0' + n));
        all += run((word + u" show").c_str());
    }
    EXPECT_EQ(run(u"show"), all);
}

}   // namespace
