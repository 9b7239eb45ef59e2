// port_listings_test.cpp: the option words of the port listings, the speed
// listing's frame, the IPv6 address change text and the decimal texts.
#include <gtest/gtest.h>

#include <limits>

#include "common/address/address.h"
#include "driver/port/client_commands.h"
#include "driver/port/port_listings.h"
#include "driver/port/port_status.h"
#include "driver/control/shared_stat_info.h"
#include "driver/port/tests/command_fixture.h"

using command_test::driver_fixture;
using command_test::test_port;

namespace {

// Checks the texts that describe ports: listings, status documents, address changes and numbers.
// For a listing, a capturing sink is hooked to a tracer, the listing writes to the tracer, and the
// sink's text is examined after the sink is unhooked. Tests that list live ports start a driver
// fixture first and create their ports after it. The others call the text functions directly on
// local values and need no driver.
class captured final : public cl::trace_base {
public:
    void write(std::string_view t, bool) override { text.append(t); }
    void flush(bool) override {}
    std::string text;
};

std::string speed_info(bool json)
{
    captured sink;
    cl::tracer out;
    cl::tracer_add(&out, &sink);
    ports_speed_info(&out, json, false);
    // The sink is local, so it is unhooked before it goes away; the collected text stays in it for
    // the return. A new sink for each call keeps the listings apart.
    cl::tracer_remove(&out, &sink);
    return sink.text;
}

// The addresses differ in the last group alone, so their order is that of the argument.
cl::ipv6_adr v6(uint16_t last) { return cl::ipv6_adr::from_groups({0x2001, 0xdb8, 0, 0, 0, 0, 0, last}); }

}  // namespace

TEST(port_listings, option_words_are_exact)
{
    struct row {
        const char16_t* text;
        bool json, raw, inuse;
    } rows[] = {
        {u"-json -inuse", true, false, true},
        {u"-JSON", false, false, false},
        {u"x -raw y", false, true, false},
        {u"", false, false, false},
    };
    for (const row& r : rows) {
        // Cleared for each row, so a word that is missing or spelt otherwise shows up as false.
        // The third row also shows that unknown words around an option do no harm.
        bool json = false, raw = false, inuse = false;
        const char16_t* cursor = r.text;
        port_list_options(cursor, json, raw, inuse);
        EXPECT_EQ(json, r.json);
        EXPECT_EQ(raw, r.raw);
        EXPECT_EQ(inuse, r.inuse);
    }
}

TEST(port_listings, the_speed_listing_frames_the_ports_with_chains)
{
    driver_fixture drv;
    // Without ports the frame is still written: an empty array as JSON, a lone line end as plain
    // text.
    EXPECT_EQ(speed_info(true), "[]");
    EXPECT_EQ(speed_info(false), "\n");
    test_port a(0, false), b(1, false);
    // One connection status document per port, comma-separated.
    const std::string json = speed_info(true);
    EXPECT_EQ(json.rfind("[{\"Port\":", 0), 0u) << json;
    EXPECT_NE(json.find("},{\"Port\":"), std::string::npos) << json;
    EXPECT_EQ(json.substr(json.size() - 2), "}]") << json;
    EXPECT_NE(speed_info(false).find("Traffic Counting Method=adaptive"), std::string::npos) << speed_info(false);
}

TEST(port_listings, ipv6_changes_list_removed_changed_and_added_in_address_order)
{
    // The slots not named here are all zero and yield no text. ::a is only in the old list
    // (removed), ::b is in both but its prefix goes from 64 to 56 (changed), and ::c is only in
    // the new one (added).
    cl::ipv6_adr before[32] = {v6(0xA), v6(0xB)}, after[32] = {v6(0xB), v6(0xC)};
    int32_t before_len[32] = {64, 64}, after_len[32] = {56, 64};
    EXPECT_EQ(ipv6_changes_text(before, before_len, after, after_len),
              "removed 2001:db8::a, changed 2001:db8::b/64 to /56, added 2001:db8::c");
    cl::ipv6_adr none[32] = {};
    int32_t none_len[32] = {};
    EXPECT_EQ(ipv6_changes_text(none, none_len, after, after_len), "added 2001:db8::b, added 2001:db8::c");
    EXPECT_EQ(ipv6_changes_text(before, before_len, before, before_len), "");
}

TEST(port_listings, decimal_texts)
{
    EXPECT_EQ(int_to_string(0), "0");
    EXPECT_EQ(int_to_string(-42), "-42");
    // The smallest value has no positive counterpart in 32 bits, so merely flipping the sign would
    // overflow.
    EXPECT_EQ(int_to_string(std::numeric_limits<int32_t>::min()), "-2147483648");
    EXPECT_EQ(uint64_to_string(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
}

TEST(port_listings, the_status_of_a_port)
{
    stat_info r{};
    // A state without a name is printed with its number, as unknown(7); further down, state 2 is
    // printed as "shape".
    r.ts_state = 7;
    r.link_speed_rx = 100'000'000;
    r.is_port_open = 1;
    std::string wan;
    port_status_json(wan, 3, r, nullptr, true);
    EXPECT_EQ(wan.rfind("{\"port\":3,\"type\":\"LAN\",\"ts_state\":\"unknown(7)\",\"is_port_open\":true,", 0), 0u) << wan;
    // 100,000,000 / 8 / 1000 = 12,500: the record's bits per second come out as thousands of bytes
    // per second.
    EXPECT_NE(wan.find("\"rx_speed\":12500,"), std::string::npos) << wan;
    // Not routed: no bridge or router elements; no chain: no port_nb.
    for (const char* absent : {"bridged", "interface_mac", "router_ip", "router_mac", "port_nb", "section"})
        EXPECT_EQ(wan.find(absent), std::string::npos) << absent;
    EXPECT_NE(wan.find("\"secondary_ip\":[]"), std::string::npos) << wan;

    r.is_routed = 1;
    r.ts_state = 2;
    r.ip_addr.b = {192, 168, 1, 10};
    r.subnet_mask.b = {255, 255, 255, 0};
    r.secondary_ip[0] = r.ip_addr;   // its own address only: an empty list
    r.secondary_mask[0] = r.subnet_mask;
    const char16_t name[] = u"Router-1";
    // Copies the eight letters without the terminator; the record was zeroed at the start, so a
    // zero follows them.
    std::copy(name, name + 8, r.conn_name);
    std::string lan;
    port_status_json(lan, 0, r, nullptr, true);
    for (const char* present : {"\"ts_state\":\"shape\"", "\"bridged\":false", "\"router_ip\":", "\"router_mac_v6\":",
                                "\"secondary_ip\":[]", "\"conn_name\":\"Router-1\""})
        EXPECT_NE(lan.find(present), std::string::npos) << present << "\n" << lan;
    std::string text;
    port_status_json(text, 0, r, nullptr, false);
    EXPECT_EQ(text.rfind("Port 0:", 0), 0u) << text;
}

TEST(port_listings, ports_lists_every_port_with_its_chain_number)
{
    driver_fixture drv;
    test_port a(4, false);
    captured sink;
    cl::tracer out;
    cl::tracer_add(&out, &sink);
    EXPECT_EQ(client_commands(u"ports -json", &out), answered);
    // A command that is not the listing's own is passed on and adds nothing to the output: the
    // text checked below still ends with the array's bracket.
    EXPECT_EQ(client_commands(u"versions", &out), passed_on);
    cl::tracer_remove(&out, &sink);
    EXPECT_EQ(sink.text.rfind("[{\"port\":4,", 0), 0u) << sink.text;
    EXPECT_NE(sink.text.find("\"port_nb\":4"), std::string::npos) << sink.text;
    EXPECT_EQ(sink.text.back(), ']');
}
