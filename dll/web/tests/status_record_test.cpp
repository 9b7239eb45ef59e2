// status_record_test.cpp: the status record's layout and the reader of the
// driver's "@stat_infos" reply.
#include "dll/web/status_record.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

using web::parse_stat_infos;
using web::stat_info;
using web::vector_stat_info;

namespace {

// Checks how a reply of JSON-like objects becomes fixed-layout status records. The reply tests
// pass literal text through parse, which hands parse_stat_infos a new vector, so no record carries
// over from one reply to the next. The layout test needs no reply and compares member offsets with
// fixed numbers. The last test calls the token readers directly and checks the consumed count as
// well as the text they return.
vector_stat_info parse(const std::u16string& text)
{
    vector_stat_info out;
    parse_stat_infos(text, out);
    return out;
}

}  // namespace

TEST(stat_info, members_lie_at_their_offsets)
{
    // The offsets are literal numbers, so inserting, resizing or reordering a member fails here
    // even though code using the names still compiles.
    struct row { std::size_t offset, expected; const char* name; };
    const row rows[] = {
        {offsetof(stat_info, window_open), 4, "window_open"},
        {offsetof(stat_info, rx_speed), 12, "rx_speed"},
        {offsetof(stat_info, tx_cps), 52, "tx_cps"},
        {offsetof(stat_info, tx_bytes), 96, "tx_bytes"},
        {offsetof(stat_info, perc_v6), 124, "perc_v6"},
        {offsetof(stat_info, min_delay), 136, "min_delay"},
        {offsetof(stat_info, rx_shape_slow), 160, "rx_shape_slow"},
        {offsetof(stat_info, rx_cps_slow), 172, "rx_cps_slow"},
        {offsetof(stat_info, latency_mode), 208, "latency_mode"},
        {offsetof(stat_info, tx_drops), 216, "tx_drops"},
        {offsetof(stat_info, tx_shape_effect_max), 232, "tx_shape_effect_max"},
        {offsetof(stat_info, is_raw_ip), 240, "is_raw_ip"},
        {offsetof(stat_info, assert_count), 256, "assert_count"},
        {offsetof(stat_info, disp_ping_time), 262, "disp_ping_time"},
        {offsetof(stat_info, tx_compr_type), 288, "tx_compr_type"},
        {offsetof(stat_info, ip_addr_v6), 300, "ip_addr_v6"},
        {offsetof(stat_info, prefix_len), 320, "prefix_len"},
        {offsetof(stat_info, ping_dest), 328, "ping_dest"},
        {offsetof(stat_info, ping_dest_v6), 332, "ping_dest_v6"},
        {offsetof(stat_info, router_mac), 354, "router_mac"},
        {offsetof(stat_info, router_mac_v6), 360, "router_mac_v6"},
        {offsetof(stat_info, router_ip_v6), 372, "router_ip_v6"},
        {offsetof(stat_info, slots) + 52 * 9, 2204, "slot10"},
        {offsetof(stat_info, ifindex), 2260, "ifindex"},
        {offsetof(stat_info, link_speed_tx), 2272, "link_speed_tx"},
        {offsetof(stat_info, error_rate), 2280, "error_rate"},
    };
    for (const row& r : rows) EXPECT_EQ(r.offset, r.expected) << r.name;
    // The slot10 row relies on this stride: 52 * 9 = 468, so the slots start at 2204 - 468 = 1736
    // and the tenth ends at 2256, ahead of ifindex at 2260.
    EXPECT_EQ(sizeof(web::stat_slot), 52u);
}

TEST(stat_info, replies_without_records)
{
    // The text must begin with the bracket itself: one leading space, or an object without its
    // array, gives no records. A lone comma does not count as an empty object.
    const std::u16string rows[] = {u"", u"[]", u" [{\"rx_speed\":1}]", u"{\"rx_speed\":1}", u"[,]"};
    for (const std::u16string& r : rows) EXPECT_TRUE(parse(r).empty());
}

TEST(stat_info, an_empty_object_gives_a_record_with_only_its_size)
{
    const auto r = parse(u"[{}]");
    ASSERT_EQ(r.size(), 1u);
    stat_info zero{};
    zero.size = 2328;
    // Comparing raw memory covers every member at once, including those that have no check of
    // their own.
    EXPECT_EQ(std::memcmp(&r[0], &zero, sizeof zero), 0);
}

TEST(stat_info, objects_in_order_and_values_by_their_types)
{
    const auto r = parse(
        u"[ {\"rx_speed\": 1000 , \"tx_speed\":\"-5\", \"rx_cnt\":12345678901234, \"rx_drops\":-1,"
        u" \"tx_drops\":\"12abc\", \"variance\":0x10, \"is_port_open\":\"true\", \"compatibility\":true,"
        u" \"barred\":True, \"is_bridged\":1, \"ip_addr\":\"192.168.1.7\", \"subnet_mask\":\"255.255\","
        u" \"ip_addr_v6\":\"2001:db8::ff/32\", \"interface_mac\":\"00:11:22:33:44:55\", \"router_mac\":\"aa:bb\","
        u" \"conn_name\":\"a\\\"b\\n\", \"slot3_speed\":77, \"slot3_name\":\"web\", \"slot10_name\":\"x\","
        u" \"min_delay\":-2, \"link_speed_rx\":\"18446744073709551615\","
        u" \"window_open\":5, \"perc_v6\":5, \"tx_perc_v4\":5, \"perc_v4\":5, \"tx_perc_v6\":5, \"ts_state\":1, \"size\":9,"
        u" \"tcp_cnt\":1, \"tcp_cnt\":2, \"unknown\":[1,\"]\",3]},\n {\"rx_speed\":2},]");
    ASSERT_EQ(r.size(), 2u);
    const stat_info& a = r[0];
    EXPECT_EQ(a.size, 2328u);
    EXPECT_EQ(a.rx_speed, 1000);
    EXPECT_EQ(a.tx_speed, -5);
    EXPECT_EQ(a.rx_cnt, 12345678901234);
    // A minus sign is accepted for unsigned members and wraps: -1 becomes 0xFFFFFFFF, as -2 does
    // for min_delay below.
    EXPECT_EQ(a.rx_drops, 0xFFFFFFFFu);
    // Number reading stops at the first character that is no digit, so "12abc" gives 12 and 0x10
    // gives 0.
    EXPECT_EQ(a.tx_drops, 12u);
    EXPECT_EQ(a.variance, 0u);
    EXPECT_TRUE(a.is_port_open);
    EXPECT_TRUE(a.compatibility);
    // Only the exact lower-case word true sets a flag, quoted or not; True and 1 leave it false.
    EXPECT_FALSE(a.barred);
    EXPECT_FALSE(a.is_bridged);
    EXPECT_EQ(a.ip_addr.b, (std::array<uint8_t, 4>{192, 168, 1, 7}));
    // Address parts the text lacks stay zero, here and in router_mac.
    EXPECT_EQ(a.subnet_mask.b, (std::array<uint8_t, 4>{255, 255, 0, 0}));
    EXPECT_EQ(a.ip_addr_v6.b[0], 0x20);
    EXPECT_EQ(a.ip_addr_v6.b[1], 0x01);
    EXPECT_EQ(a.ip_addr_v6.b[2], 0x0d);
    EXPECT_EQ(a.ip_addr_v6.b[15], 0);   // beyond the prefix
    EXPECT_EQ(a.interface_mac.b, (std::array<uint8_t, 6>{0, 0x11, 0x22, 0x33, 0x44, 0x55}));
    EXPECT_EQ(a.router_mac.b, (std::array<uint8_t, 6>{0xaa, 0xbb, 0, 0, 0, 0}));
    // A backslash is dropped and the next character kept as it is, so the escape \n yields the
    // letter n, not a line break.
    EXPECT_EQ(std::u16string(a.conn_name), u"a\"bn");
    EXPECT_EQ(a.slots[2].speed, 77u);
    EXPECT_EQ(std::u16string(a.slots[2].name), u"web");
    EXPECT_EQ(std::u16string(a.slots[9].name), u"x");
    EXPECT_EQ(a.min_delay, 0xFFFFFFFEu);
    EXPECT_EQ(a.link_speed_rx, 18446744073709551615ull);
    // The reply gives 5 for this member and the four perc ones, and 1 for ts_state, yet they stay
    // zero: the reader does not fill them. The size of 9 in the reply is ignored likewise.
    EXPECT_EQ(a.window_open, 0);
    EXPECT_EQ(a.perc_v6, 0);
    EXPECT_EQ(a.tx_perc_v4, 0);
    EXPECT_EQ(a.perc_v4, 0);
    EXPECT_EQ(a.tx_perc_v6, 0);
    EXPECT_EQ(a.ts_state, 0);
    // Of a repeated name the last value wins.
    EXPECT_EQ(a.tcp_cnt, 2);
    EXPECT_EQ(r[1].rx_speed, 2);
}

TEST(stat_info, an_empty_quoted_name_ends_the_parse)
{
    // The object with the empty name gives no record and the one after it is not reached; the
    // record completed earlier is kept.
    EXPECT_EQ(parse(u"[{\"rx_speed\":1},{\"\":2},{\"rx_speed\":3}]").size(), 1u);
}

TEST(stat_info, an_object_cut_short_still_gives_its_record)
{
    const auto r = parse(u"[{\"rx_speed\":4, \"tx_speed\":5");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].tx_speed, 5);
}

TEST(stat_info, long_texts_are_cut_to_their_member)
{
    const std::u16string long_name(300, u'n');
    const auto r = parse(u"[{\"conn_name\":\"" + long_name + u"\",\"slot1_name\":\"" + long_name +
                         u"\",\"interface_type\":6}]");
    ASSERT_EQ(r.size(), 1u);
    // 255 characters plus the terminator fit the member. The names and numbers after the overlong
    // text are still found, so the reader skips all 300 characters, not just those it stores.
    EXPECT_EQ(std::u16string(r[0].conn_name).size(), 255u);
    EXPECT_EQ(std::u16string(r[0].slots[0].name).size(), 23u);
    // The cut slot name must not run on into the next slot.
    EXPECT_EQ(r[0].slots[1].speed, 0u);
    EXPECT_EQ(r[0].interface_type, 6u);
}

TEST(stat_info, tokens)
{
    std::size_t consumed = 99;
    EXPECT_EQ(web::read_json_token(u"", u":", consumed), u"");
    // Empty input leaves the count untouched, so a caller has to set it beforehand.
    EXPECT_EQ(consumed, 99u);
    EXPECT_EQ(web::read_json_token(u"abc  :x", u":", consumed), u"abc");
    // The count covers abc and the two spaces trimmed from the result, 3 + 2 = 5, and stops before
    // the delimiter.
    EXPECT_EQ(consumed, 5u);
    EXPECT_EQ(web::read_json_quoted(u"\"a\\\\b\"x", consumed), u"a\\b");
    EXPECT_EQ(consumed, 6u);
    EXPECT_EQ(web::read_json_quoted(u"\"open", consumed), u"open");
    // Without a closing quote the text runs to the end of the input.
    EXPECT_EQ(consumed, 5u);
    EXPECT_EQ(web::read_json_array(u"[1,\"]\",2]x", consumed), u"1,\"]\",2");
    // A bracket inside quotes does not close the array. The count includes both outer brackets,
    // which the result leaves out.
    EXPECT_EQ(consumed, 9u);
}
