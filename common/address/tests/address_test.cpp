// address_test.cpp: address text, the cursor and whole-text parsers, and
// prefix sets, narrow and UTF-16 alike.
#include "common/address/address_parse.h"

#include <gtest/gtest.h>

#include <string>

#include "common/address/address_text.h"
#include "common/address/ip_prefix.h"

namespace {

// Checks address text, parsing and prefix sets with tables of input and expected output. Rows for
// the cursor parsers run through parse_with once as narrow and once as widened text, and
// expect_twins compares both results, including the stop offset, with the row. widen copies
// character by character, which suits the ASCII used here. Parsed values are compared as printed
// text, so those tests also depend on the formatters.
std::u16string widen(std::string_view s) { return std::u16string(s.begin(), s.end()); }

cl::ipv6_adr v6(std::initializer_list<uint16_t> groups)
{
    return cl::ipv6_adr::from_groups(groups);
}

TEST(address_text, ipv6_compression_and_flags)
{
    struct row { cl::ipv6_adr a; bool brackets; char fill; const char* expected; };
    // The first rows set two zero runs against each other, equal and unequal in length. The last
    // is the longest text: 32 digits, 7 colons and 2 brackets make 41 characters.
    const row rows[] = {
        {v6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), false, ' ', "2001:db8::1:0:0:1"},
        {v6({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), false, ' ', "2001:db8::1:1:1:1:1"},
        {v6({1, 0, 0, 2, 0, 0, 0, 3}), false, ' ', "1:0:0:2::3"},
        {v6({1, 0, 0, 2, 0, 0, 3, 4}), false, ' ', "1::2:0:0:3:4"},
        {v6({1, 0, 2, 3, 4, 5, 6, 7}), false, ' ', "1::2:3:4:5:6:7"},
        {v6({0, 0, 0, 0, 0, 0, 0, 1}), false, ' ', "::1"},
        {v6({1, 0, 0, 0, 0, 0, 0, 0}), false, ' ', "1::"},
        {v6({}), false, ' ', "::"},
        {v6({0xffff, 0xabcd, 1, 2, 3, 4, 5, 0x10}), false, ' ', "ffff:abcd:1:2:3:4:5:10"},
        {v6({0, 0, 0, 0, 0, 0, 0, 1}), true, ' ', "[::1]"},
        {v6({0, 0, 0, 0, 0, 0, 0, 1}), false, '0', "0:0:0:0:0:0:0:1"},
        {v6({}), true, '0', "[0:0:0:0:0:0:0:0]"},
        {v6({0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff}), true, ' ',
         "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(cl::ipv6_to_string(r.a, r.brackets, r.fill), r.expected);
        EXPECT_EQ(cl::ipv6_to_wstring(r.a, r.brackets, char16_t(r.fill)), widen(r.expected));
        char buf[cl::address_text_max];
        char* pos = buf;
        cl::ipv6_format_to(&pos, r.a, r.brackets, r.fill == '0');
        EXPECT_EQ(std::string(buf, pos), r.expected);
    }
}

TEST(address_text, ipv4_dual_mac_oui_guid)
{
    EXPECT_EQ(cl::ipv4_to_string(cl::ip_adr{{192, 168, 0, 1}}), "192.168.0.1");
    EXPECT_EQ(cl::ipv4_to_wstring(cl::ip_adr{{255, 0, 10, 100}}, true, u'0'), u"255.0.10.100");

    cl::dual_ip_adr mapped = cl::dual_ip_adr::from(cl::ip_adr{{10, 0, 0, 1}});
    EXPECT_TRUE(mapped.is_ipv4());
    EXPECT_EQ(cl::dual_ip_to_string(mapped, true, '0'), "10.0.0.1");   // no brackets, whatever the flags
    EXPECT_EQ(cl::dual_ip_to_wstring(mapped), u"10.0.0.1");
    // Group 5 is 0xffff as in a mapped address, but group 4 is 1 instead of 0, so the text stays
    // in hex groups; 0x0a00 prints as "a00".
    cl::dual_ip_adr other = cl::dual_ip_adr::from(v6({0, 0, 0, 0, 1, 0xffff, 0x0a00, 1}));
    EXPECT_FALSE(other.is_ipv4());
    EXPECT_EQ(cl::dual_ip_to_string(other, true, ' '), "[::1:ffff:a00:1]");

    cl::eth_adr mac{{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}};
    EXPECT_EQ(cl::mac_to_string(mac), "00:1a:2b:3c:4d:5e");
    EXPECT_EQ(cl::mac_to_string(mac, true), "00-1a-2b-3c-4d-5e");
    EXPECT_EQ(cl::mac_to_wstring(mac, true), u"00-1a-2b-3c-4d-5e");
    EXPECT_EQ(cl::oui_to_string(mac.b.data()), "00:1a:2b");
    EXPECT_EQ(cl::oui_to_string(mac.b.data(), true), "00-1a-2b");

    cl::guid g{0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
    EXPECT_EQ(cl::guid_to_string(g), "01234567-89ab-cdef-0123-456789abcdef");
    EXPECT_EQ(cl::guid_to_wstring(g, true, u'0'), u"01234567-89ab-cdef-0123-456789abcdef");
}

// Runs a cursor parser on narrow and UTF-16 text; the result, the address
// text and where the cursor stopped must agree.
struct parse_result {
    bool ok;
    std::string text;
    // Offset from the start of the text, in characters of the width parsed; 0 after a failure
    // shows that the cursor did not move.
    size_t stop;
};

// The row's expectations, and the same answers from both widths.
void expect_twins(const char* text, bool ok, const char* printed, size_t stop, const parse_result& n,
                  const parse_result& w)
{
    EXPECT_EQ(n.ok, ok) << text;
    EXPECT_EQ(n.text, printed) << text;
    EXPECT_EQ(n.stop, stop) << text;
    EXPECT_EQ(w.ok, n.ok) << text;
    EXPECT_EQ(w.text, n.text) << text;
    EXPECT_EQ(w.stop, n.stop) << text;
}

template <typename A, typename C, typename P, typename Print>
parse_result parse_with(const std::basic_string<C>& s, P parse, Print print)
{
    const C* p = s.c_str();
    A a{};
    bool ok = parse(p, a);
    // print runs only after success, so a rejected row expects empty text.
    return {ok, ok ? print(a) : std::string(), size_t(p - s.c_str())};
}

TEST(address_parse, dotted_ipv4)
{
    struct row { const char* text; bool ok; const char* address; size_t stop; };
    const row rows[] = {
        {"192.168.0.1:80", true, "192.168.0.1", 11},
        {"256.1.1.1", false, "", 0},
        {"1.2.3", false, "", 0},
        {"1..2.3", false, "", 0},
        {"1.2.3.4444", false, "", 0},
        {"010.0.0.1", true, "10.0.0.1", 9},
        {"0000010.0.0.1", true, "10.0.0.1", 13},
        {"0x7f.0.0.1", true, "127.0.0.1", 10},
        {"-1.0.0.1", false, "", 0},
        {"1.2.3.4.5", true, "1.2.3.4", 7},
        {"", false, "", 0},
        {"a.b.c.d", false, "", 0},
    };
    auto print = [](const cl::ip_adr& a) { return cl::ipv4_to_string(a); };
    for (const row& r : rows) {
        auto n = parse_with<cl::ip_adr>(std::string(r.text), cl::parse_ipv4_a, print);
        auto w = parse_with<cl::ip_adr>(widen(r.text), cl::parse_ipv4_w, print);
        expect_twins(r.text, r.ok, r.address, r.stop, n, w);
    }
}

TEST(address_parse, ipv6_and_brackets)
{
    struct row { const char* text; bool bracketed; bool ok; const char* full; size_t stop; };
    const row rows[] = {
        {"::", false, true, "0:0:0:0:0:0:0:0", 2},
        {"::1", false, true, "0:0:0:0:0:0:0:1", 3},
        {"1::", false, true, "1:0:0:0:0:0:0:0", 3},
        {"fe80::1:2", false, true, "fe80:0:0:0:0:0:1:2", 9},
        {"::ffff:1.2.3.4", false, true, "0:0:0:0:0:ffff:102:304", 14},
        {"1:2:3:4:5:6:1.2.3.4", false, true, "1:2:3:4:5:6:102:304", 19},
        {"1:2:3:4:5:6:7:8", false, true, "1:2:3:4:5:6:7:8", 15},
        {"1:2:3:4:5:6:7:8:9", false, true, "1:2:3:4:5:6:7:8", 15},
        {"1:2:3", false, false, "", 0},
        {"1:", false, false, "", 0},
        {"1::2::3", false, true, "1:0:0:0:0:0:0:2", 5},
        {"00001::", false, true, "1:0:0:0:0:0:0:0", 7},
        {"12345::", false, false, "", 0},
        {":1", false, true, "0:0:0:0:0:0:0:1", 2},
        {"1:2:3:4:5:1.2.3.4", false, false, "", 0},
        {"1::1.2.3", false, false, "", 0},
        {"FE80::ABCD", false, true, "fe80:0:0:0:0:0:0:abcd", 10},
        {"", false, false, "", 0},
        {"[::1]:80", true, true, "0:0:0:0:0:0:0:1", 5},
        {"[::1", true, false, "", 0},
        {"[x]", true, false, "", 0},
        {"::1", true, true, "0:0:0:0:0:0:0:1", 3},
    };
    // Fill '0' prints all eight groups, so a value placed in the wrong group cannot hide behind a
    // "::".
    auto print = [](const cl::ipv6_adr& a) { return cl::ipv6_to_string(a, false, '0'); };
    for (const row& r : rows) {
        parse_result n, w;
        if (r.bracketed) {
            n = parse_with<cl::ipv6_adr>(std::string(r.text), cl::parse_ipv6_bracketed, print);
            w = parse_with<cl::ipv6_adr>(widen(r.text), cl::parse_ipv6_bracketed_w, print);
        } else {
            n = parse_with<cl::ipv6_adr>(std::string(r.text), cl::parse_ipv6_a, print);
            w = parse_with<cl::ipv6_adr>(widen(r.text), cl::parse_ipv6_w, print);
        }
        expect_twins(r.text, r.ok, r.full, r.stop, n, w);
    }
}

TEST(address_parse, dual_addresses_and_whole_texts)
{
    const char* p = "10.0.0.1";
    cl::dual_ip_adr d;
    // ASSERT ends the test here on failure, because the checks below read d.
    ASSERT_TRUE(cl::parse_dual_ip(p, d));
    EXPECT_TRUE(d.is_ipv4());
    EXPECT_EQ(cl::dual_ip_to_string(d), "10.0.0.1");

    const char16_t* w = u"[fe80::1]";
    ASSERT_TRUE(cl::parse_dual_ip_w(w, d));
    EXPECT_EQ(cl::dual_ip_to_string(d), "fe80::1");
    EXPECT_EQ(*w, 0);

    cl::dual_ip_adr unchanged = d;
    // d still holds fe80::1 from the parse above, so a store on the failing path would be noticed.
    const char* bad = "x";
    EXPECT_FALSE(cl::parse_dual_ip(bad, d));
    EXPECT_EQ(d, unchanged);

    // This reader tries only the IPv6 form, so dotted text gives zero, while the same digits after
    // "::ffff:" make a mapped address that prints dotted.
    EXPECT_TRUE(cl::dual_ip_from_string("10.0.0.1").is_zero());
    EXPECT_EQ(cl::dual_ip_to_string(cl::dual_ip_from_string("fe80::")), "fe80::");
    EXPECT_EQ(cl::dual_ip_to_string(cl::dual_ip_from_string("[::ffff:1.2.3.4]")), "1.2.3.4");

    const char* h = "fe80:";
    uint16_t g = 0;
    EXPECT_TRUE(cl::parse_hex16_a(h, g));
    EXPECT_EQ(g, 0xfe80);
    const char16_t* hw = u"12345";
    EXPECT_TRUE(cl::parse_hex16_w(hw, g));
    EXPECT_EQ(g, 0x2345);
}

TEST(address_parse, prefixes_and_status_record_fields)
{
    struct prefix_row { const char* text; const char* address; uint32_t length; };
    // "/" without digits counts as no length and keeps the address, whereas a length above 128
    // zeroes it; both return 128. 4294967296 is 2 to the 32nd and 4294967424 is 128 more, values
    // that 32 bits would cut to 0 and 128.
    const prefix_row prefixes[] = {
        {" 2001:db8::1/32", "2001:db8::", 32},
        {"2001:db8::1", "2001:db8::1", 128},
        {"x", "::", 128},
        {"[fe80::1]/10", "fe80::", 10},
        {"fe80::1/", "fe80::1", 128},
        {"::1/0", "::", 0},
        {"::1/128", "::1", 128},
        {"::1/129", "::", 128},                       // too long: the text does not parse
        {"::1/4294967296", "::", 128},                // no wrap to a /0 that matches everything
        {"::1/4294967424", "::", 128},                // nor to a /128
        {"::1/000000000000000000064", "::", 64},      // leading zeros are no overflow
    };
    for (const prefix_row& r : prefixes) {
        cl::dual_ip_adr a;
        std::u16string text = widen(r.text);
        EXPECT_EQ(cl::parse_ip_prefix_w(a, text.c_str()), r.length) << r.text;
        EXPECT_EQ(cl::dual_ip_to_string(a), r.address) << r.text;
    }

    // Starts from a nonzero address so that the zeroing on null text is visible.
    cl::dual_ip_adr unset = cl::dual_ip_from_string("::1");
    EXPECT_EQ(cl::parse_ip_prefix_w(unset, nullptr), 128u);
    EXPECT_TRUE(unset.is_zero());

    struct field_row { const char* text; const char* ipv4; const char* mac; };
    const field_row fields[] = {
        {" 10 . 0 .. 1", "10.0.1.0", "10:00:00:00:00:00"},
        {"300.1.1.1", "44.1.1.1", "00:00:00:00:00:00"},
        {"00:1A:2b:3c:4d:5e", "0.0.0.0", "00:1a:2b:3c:4d:5e"},
        {"00:1a", "0.0.0.0", "00:1a:00:00:00:00"},
        {"00-1a-2b-3c-4d-5e", "0.0.0.0", "00:00:00:00:00:00"},
        {"1.2.3.4.5", "1.2.3.4", "01:00:00:00:00:00"},
        {"1:2:3:4:5:6:7", "1.0.0.0", "01:02:03:04:05:06"},
        {"", "0.0.0.0", "00:00:00:00:00:00"},
    };
    for (const field_row& r : fields) {
        // The 9s must all be overwritten, which shows that missing fields are stored as 0 and not
        // left alone.
        cl::ip_adr ip{{9, 9, 9, 9}};
        cl::eth_adr mac{{9, 9, 9, 9, 9, 9}};
        cl::parse_ipv4_loose_w(ip, widen(r.text));
        cl::parse_mac_w(mac, widen(r.text));
        EXPECT_EQ(cl::ipv4_to_string(ip), r.ipv4) << r.text;
        EXPECT_EQ(cl::mac_to_string(mac), r.mac) << r.text;
    }
}

cl::ip_prefix prefix(const char* text, uint32_t length)
{
    // Text that does not parse gives the zero address without a failure, so the literals passed
    // here have to be IPv6.
    cl::ip_prefix p;
    cl::ip_prefix_make(p, cl::dual_ip_from_string(text), length);
    return p;
}

TEST(ip_prefix, masks_containment_and_sets)
{
    struct mask_row { uint32_t length; const char* expected; };
    // The lengths sit on and beside group boundaries: 63 clears the last bit of 9abd to give 9abc,
    // 65 keeps one bit of the next group, 0x8000, and 127 turns ffff into fffe. 300 is past the
    // end and masks nothing.
    const mask_row masks[] = {
        {0, "::"},
        {10, "fe80::"},
        {63, "fe80:1234:5678:9abc::"},
        {64, "fe80:1234:5678:9abd::"},
        {65, "fe80:1234:5678:9abd:8000::"},
        {127, "fe80:1234:5678:9abd:ffff:ffff:ffff:fffe"},
        {128, "fe80:1234:5678:9abd:ffff:ffff:ffff:ffff"},
        {300, "fe80:1234:5678:9abd:ffff:ffff:ffff:ffff"},
    };
    cl::dual_ip_adr full = cl::dual_ip_from_string("fe80:1234:5678:9abd:ffff:ffff:ffff:ffff");
    for (const mask_row& r : masks)
        EXPECT_EQ(cl::dual_ip_to_string(cl::ip_mask(full, r.length)), r.expected) << r.length;

    EXPECT_EQ(prefix("fe80::", 10), cl::ip_prefix_link_local);
    EXPECT_TRUE(cl::ip_prefix_contains(cl::ip_prefix_link_local, prefix("fe80::1", 128)));
    EXPECT_FALSE(cl::ip_prefix_contains(cl::ip_prefix_link_local, prefix("fec0::1", 128)));
    EXPECT_FALSE(cl::ip_prefix_contains(prefix("fe80::", 64), prefix("fe80::", 10)));

    cl::ip_prefix_set set;
    cl::ip_prefix_set_add(set, cl::dual_ip_from_string("2001:db8:1::"), 48);
    cl::ip_prefix_set_add(set, cl::dual_ip_from_string("fd00::"), 8);
    // The /32 contains the /48 added first and replaces it, so the set holds 8 and 32 in ascending
    // order.
    cl::ip_prefix_set_add(set, cl::dual_ip_from_string("2001:db8::"), 32);
    ASSERT_EQ(set.size(), 2u);
    EXPECT_EQ(set[0], prefix("fd00::", 8));
    EXPECT_EQ(set[1], prefix("2001:db8::", 32));
    cl::ip_prefix_set_add(set, cl::dual_ip_from_string("2001:db8:2::"), 48);
    EXPECT_EQ(set.size(), 2u);
}

TEST(ip_prefix, physical_adapters)
{
    struct row { cl::eth_adr mac; const char* description; bool physical; };
    // Either sign of a virtual adapter is enough: the first two rows are decided by the MAC alone,
    // the next two by the description in any letter case. A null description with another MAC
    // counts as physical.
    const row rows[] = {
        {{{0x00, 0x50, 0x56, 0x01, 0x02, 0x03}}, nullptr, false},
        {{{0x0a, 0x00, 0x27, 0x01, 0x02, 0x03}}, "Ethernet", false},
        {{{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}}, "Virtual Ethernet Adapter", false},
        {{{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}}, "My VIRTUAL nic", false},
        {{{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}}, nullptr, true},
        {{{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}}, "Intel Gigabit", true},
    };
    for (const row& r : rows)
        EXPECT_EQ(cl::is_physical_adapter(r.mac, r.description), r.physical) << cl::mac_to_string(r.mac);
}

}  // namespace
