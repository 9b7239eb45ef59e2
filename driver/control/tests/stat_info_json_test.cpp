// stat_info_json_test.cpp: a record's JSON object (a fresh port's whole
// object byte for byte, types and flags), the decay of the shaping peak on
// each read, the secondary address lists, and text fields without their NUL.
#include "driver/control/shared_stat_info.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// A fresh WAN port's record.
stat_info fresh_record()
{
    // The empty braces zero each field, so a value other than 0 in the JSON comes from the four
    // assignments below or from what a test sets itself.
    stat_info r{};
    r.size = stat_info_size;
    r.stat_info_used = 1;
    r.ts_state = 1;
    r.is_wan_adapter = 1;
    return r;
}

// Takes the record by non-const reference because producing the JSON also changes it: the shaping
// peak and its effect are updated on each call.
std::string json_of(stat_info& r)
{
    std::string out;
    stat_info_json(out, r);
    return out;
}

TEST(stat_info_json, a_fresh_record_byte_for_byte)
{
    stat_info r = fresh_record();
    const std::string slots =
        R"("slot1_speed":0,"slot1_name":"","slot2_speed":0,"slot2_name":"","slot3_speed":0,"slot3_name":"",)"
        R"("slot4_speed":0,"slot4_name":"","slot5_speed":0,"slot5_name":"","slot6_speed":0,"slot6_name":"",)"
        R"("slot7_speed":0,"slot7_name":"","slot8_speed":0,"slot8_name":"","slot9_speed":0,"slot9_name":"",)"
        R"("slot10_speed":0,"slot10_name":"",)";
    // Order counts as much as content here. net_ip and prefix_len each appear twice, once among
    // the record's fields and once in the address block at the end, so a lookup by key could not
    // tell the two apart.
    const std::string expected =
        R"({"size":2328,"window_open":0,"rx_speed":0,"tx_speed":0,"total_rx_speed":0,"total_tx_speed":0,)"
        R"("rx_scale":0,"tx_scale":0,"curr_rx_scale":0,"curr_tx_scale":0,"cps":0,"rx_cps":0,"tx_cps":0,)"
        R"("rx_cnt":0,"tx_cnt":0,"rx_data_cnt":0,"tx_data_cnt":0,"rx_bytes":0,"tx_bytes":0,)"
        R"("rx_perc_v4":0,"tx_perc_v4":0,"perc_v4":0,"rx_perc_v6":0,"tx_perc_v6":0,"perc_v6":0,)"
        R"("ping_time":0,"ping_val":0,"min_delay":0,"tx_shape_fast":0,"tx_shape_slow":0,"rx_shape_slow":0,)"
        R"("rx_cps_slow":0,"tx_cps_slow":0,"tcp_cnt":0,"udp_cnt":0,"tcp_udp_cnt":0,"tx_queue_bytes":0,)"
        R"("tx_queue_level":0,"rx_rwin_reduce_bytes":0,"rx_rwin_reduce_level":0,"latency":0,"latency_mode":0,)"
        R"("rx_drops":0,"tx_drops":0,"is_port_open":false,"budget_level":0,"tx_shape_effect":0,)"
        R"("tx_shape_effect_max":0,"stat_info_used":true,"compatibility":false,"is_bridged":false,)"
        R"("is_raw_ip":false,"variance":0,"variance_certainty":0,"variance_index":0,"assert_count":0,)"
        R"("is_wan_adapter":true,"is_routed":false,"disp_ping_time":false,"ts_state":1,)"
        R"("rx_framing_bits":0,"tx_framing_bits":0,"rx_ACCM":0,"tx_ACCM":0,"rx_compr_type":0,)"
        R"("tx_compr_type":0,"is_ipv6":false,"ip_addr":"0.0.0.0","ip_addr_v6":"::","subnet_mask":"0.0.0.0",)"
        R"("prefix_len":0,"net_ip":"0.0.0.0","ping_dest":"0.0.0.0","ping_dest_v6":"::",)"
        R"("interface_mac":"00:00:00:00:00:00","router_mac":"00:00:00:00:00:00",)"
        R"("router_mac_v6":"00:00:00:00:00:00","router_ip":"0.0.0.0","router_ip_v6":"::",)"
        R"("route_changed":false,"conn_name":"",)" +
        slots +
        R"("interface_type":0,"link_speed_rx":0,"link_speed_tx":0,"error_rate":0,"is_wifi":false,)"
        R"("ip":"0.0.0.0","subnet":"0.0.0.0","net_ip":"0.0.0.0","secondary_ip":[],"ipv6":"::","prefix_len":0,)"
        R"("secondary_ipv6":[]})";
    EXPECT_EQ(json_of(r), expected);
}

TEST(stat_info_json, values_types_and_flag_bytes)
{
    stat_info r = fresh_record();
    r.rx_speed = -5;
    // Above 2^31, so it would come out negative if printed as signed. The next two values likewise
    // need a signed and an unsigned 64-bit conversion.
    r.min_delay = 4000000000u;
    r.tx_bytes = -9000000000;
    r.link_speed_rx = 18446744073709551615ull;
    r.ts_state = 2;               // shaping: shown as 1
    r.is_port_open = 5;           // any byte other than 0 is true
    // One field feeds two keys, ip_addr and the later ip. The IPv6 address does the same for
    // ip_addr_v6 and ipv6, and both pairs are checked below.
    r.ip_addr = cl::ip_adr{{192, 168, 1, 10}};
    r.ip_addr_v6 = cl::ipv6_adr::from_groups({0xfe80, 0, 0, 0, 0, 0, 0, 1});
    r.router_mac = cl::eth_adr{{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}};
    // Seven characters and the NUL make 8 units of 2 bytes, hence 16. The quotes inside the name
    // must come out escaped with a backslash.
    std::memcpy(r.conn_name, u"LAN \"1\"", 16);
    std::memcpy(r.slots[2].name, u"games", 12);
    // Slots count from 0 in the record and from 1 in the JSON, so this is slot3_speed.
    r.slots[2].speed = 7;
    r.window_opened = 3;          // not in the JSON
    r.ifindex = 12;
    const std::string j = json_of(r);
    // Each part ends with its comma, so a number with extra digits or a longer text does not
    // match.
    for (const char* part : {R"("rx_speed":-5,)", R"("min_delay":4000000000,)", R"("tx_bytes":-9000000000,)",
                             R"("link_speed_rx":18446744073709551615,)", R"("ts_state":1,)",
                             R"("is_port_open":true,)", R"("ip_addr":"192.168.1.10",)",
                             R"("ip_addr_v6":"fe80::1",)", R"("router_mac":"00:1a:2b:3c:4d:5e",)",
                             R"("conn_name":"LAN \"1\"",)", R"("slot3_speed":7,"slot3_name":"games",)",
                             R"("ip":"192.168.1.10",)", R"("ipv6":"fe80::1",)"})
        EXPECT_NE(j.find(part), std::string::npos) << part;
    // The key window_open is in the JSON, but it is shorter than this text and cannot match it.
    EXPECT_EQ(j.find("window_opened"), std::string::npos);
    EXPECT_EQ(j.find("ifindex"), std::string::npos);

    // Text fields that fill their whole room without a NUL end there.
    for (char16_t& c : r.conn_name)
        c = u'x';
    for (char16_t& c : r.slots[0].name)
        c = u'y';
    const std::string full = json_of(r);
    // The closing quote right after 257 characters shows that reading stopped at the end of the
    // array and did not run on into the next field. The slot name is checked the same way with 24.
    EXPECT_NE(full.find("\"conn_name\":\"" + std::string(257, 'x') + "\""), std::string::npos);
    EXPECT_NE(full.find("\"slot1_name\":\"" + std::string(24, 'y') + "\""), std::string::npos);
}

TEST(stat_info_json, each_read_lets_the_shaping_peak_decay)
{
    struct row {
        // The JSON shows the peak as it was before the read, and the decay is stored afterwards:
        // 1200 is printed while 833 stays in the record. The second row starts from that 833 and
        // leaves 694, so the fall is not one fixed ratio. A peak of 1 drops to 0 but still sets
        // the effect to 9; only a peak that was already 0 sets it to 0.
        uint32_t max, shown, effect_after, max_after;
    } rows[] = {{1200, 1200, 9, 833}, {833, 833, 9, 694}, {0, 0, 0, 0}, {5, 5, 9, 4}, {1, 1, 9, 0}};
    for (const row& x : rows) {
        stat_info r = fresh_record();
        // Starts at a value that no row expects, so both 9 and 0 prove that the read wrote the
        // field.
        r.tx_shape_effect = 3;
        r.tx_shape_effect_max = x.max;
        const std::string j = json_of(r);
        EXPECT_NE(j.find("\"tx_shape_effect_max\":" + std::to_string(x.shown) + ","), std::string::npos) << x.max;
        EXPECT_EQ(uint32_t(r.tx_shape_effect), x.effect_after) << x.max;
        EXPECT_EQ(r.tx_shape_effect_max, x.max_after) << x.max;
    }
}

TEST(stat_info_json, secondary_addresses_leave_out_the_primary_and_stop_at_a_gap)
{
    stat_info r = fresh_record();
    const cl::ip_adr primary{{10, 0, 0, 2}}, mask{{255, 255, 255, 0}};
    r.ip_addr = primary;
    r.subnet_mask = mask;
    const cl::ip_adr a{{10, 0, 1, 2}}, b{{10, 0, 2, 2}}, c{{10, 0, 3, 2}};
    r.secondary_ip[0] = a;
    // Has the primary's address and, from the loop below, its mask too. It is skipped without
    // ending the list, since b behind it is still expected.
    r.secondary_ip[1] = primary;
    r.secondary_ip[2] = b;
    r.secondary_ip[4] = c;   // behind the empty slot 3
    // Slot 4 gets a mask as well, so c can be missing only because of the empty slot before it.
    for (int i = 0; i < 5; ++i)
        r.secondary_mask[i] = mask;
    r.prefix_len = 64;
    r.ip_addr_v6 = cl::ipv6_adr::from_groups({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1});
    r.secondary_ipv6[0] = r.ip_addr_v6;
    r.secondary_prefix_len[0] = 64;   // the primary: left out
    r.secondary_ipv6[1] = r.ip_addr_v6;
    r.secondary_prefix_len[1] = 48;   // same address, other prefix: listed
    const std::string j = json_of(r);
    EXPECT_NE(j.find(R"("secondary_ip":[{"ip":"10.0.1.2","subnet":"255.255.255.0","net_ip":"0.0.0.0"},)"
                     R"({"ip":"10.0.2.2","subnet":"255.255.255.0","net_ip":"0.0.0.0"}],)"),
              std::string::npos)
        << j;
    // Ends with the brace of the whole object, so this list is also the last thing written.
    EXPECT_NE(j.find(R"("secondary_ipv6":[{"ipv6":"2001:db8::1","prefix_len":48}]})"), std::string::npos) << j;

    // At most 15 IPv4 slots are read, even when all 16 hold an address.
    for (uint8_t i = 0; i < 16; ++i)
        r.secondary_ip[i] = cl::ip_adr{{172, 16, 0, uint8_t(i + 1)}};
    const std::string all = json_of(r);
    EXPECT_NE(all.find("172.16.0.15"), std::string::npos);
    EXPECT_EQ(all.find("172.16.0.16"), std::string::npos);
}

}  // namespace
