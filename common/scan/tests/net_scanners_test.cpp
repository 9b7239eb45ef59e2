// net_scanners_test.cpp: networks, network lists and endpoints, with the
// cursor restored on every failure, and the IPv6 prefix helpers.
#include "common/scan/net_scanners.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/address/address_text.h"
#include "common/text/convert.h"

namespace {

// Shows a network-order value as text by copying its bytes straight into an address, so the
// expected strings hold on any byte order.
std::string dotted(uint32_t network_order)
{
    cl::ip_adr a;
    std::memcpy(a.b.data(), &network_order, 4);
    return cl::ipv4_to_string(a);
}

TEST(ipv4_net, address_and_mask)
{
    struct row { const char16_t* text; bool required; bool ok; const char* address; const char* mask; int used; };
    const row rows[] = {
        {u"10.1.2.3/8", false, true, "10.0.0.0", "255.0.0.0", 10},
        {u"10.1.2.3/33", false, false, "", "", 0},                    // the cursor back at the start
        {u"10.1.2.3/0", false, true, "0.0.0.0", "0.0.0.0", 10},
        {u"10.1.2.3/32", false, true, "10.1.2.3", "255.255.255.255", 11},
        {u"10.1.2.3/255.255.0.0", false, true, "10.1.0.0", "255.255.0.0", 20},
        {u"10.1.2.3/0.255.0.255", false, true, "0.1.0.3", "0.255.0.255", 20},  // not checked for contiguity
        {u"10.1.2.3/", false, false, "", "", 0},
        {u"10.1.2.3/x", false, false, "", "", 0},
        {u"10.1.2.3/4294967304", false, false, "", "", 0},           // an overlong length does not wrap to 8
        {u"10.1.2.3", false, true, "10.1.2.3", "255.255.255.255", 8},
        {u"10.1.2.3", true, false, "", "", 0},
        {u"10.1.2", false, false, "", "", 0},
        {u"", false, false, "", "", 0},
    };
    for (const row& r : rows) {
        // 7 is a marker that no successful row produces, so finding it again after a failure
        // proves that the outputs were left alone.
        uint32_t address = 7, mask = 7;
        const char16_t* cur = r.text;
        EXPECT_EQ(cl::parse_ipv4_net(cur, address, mask, r.required), r.ok) << cl::to_utf8(r.text);
        EXPECT_EQ(cur - r.text, r.used) << cl::to_utf8(r.text);
        if (r.ok) {
            EXPECT_EQ(dotted(address), r.address) << cl::to_utf8(r.text);
            EXPECT_EQ(dotted(mask), r.mask) << cl::to_utf8(r.text);
        } else {
            EXPECT_EQ(address, 7u);
            EXPECT_EQ(mask, 7u);
        }
    }
}

TEST(ipv6_net, address_and_prefix)
{
    // Here prefix is the length from which the expected mask is built; a row without '/' that
    // succeeds expects 128, the full mask.
    struct row { const char16_t* text; bool required; bool ok; const char* address; int prefix; int used; };
    const row rows[] = {
        {u"2001:db8:1:2::5/32", false, true, "2001:db8::", 32, 18},
        {u"[fe80::1]/10", false, true, "fe80::", 10, 12},
        {u"::1", false, true, "::1", 128, 3},
        {u"::1", true, false, "", 0, 0},
        {u"::1/129", false, false, "", 0, 0},
        {u"::1/", false, false, "", 0, 0},
        {u"::1/340282366920938463463374607431768211457", false, false, "", 0, 0},
        {u"ff02::/0", false, true, "::", 0, 8},
        {u"xyz", false, false, "", 0, 0},
    };
    for (const row& r : rows) {
        cl::ipv6_adr address, mask;
        const char16_t* cur = r.text;
        EXPECT_EQ(cl::parse_ipv6_net(cur, address, mask, r.required), r.ok) << cl::to_utf8(r.text);
        EXPECT_EQ(cur - r.text, r.used) << cl::to_utf8(r.text);
        if (r.ok) {
            EXPECT_EQ(cl::ipv6_to_string(address), r.address) << cl::to_utf8(r.text);
            cl::ipv6_adr want;
            // The expected mask comes from the same helper the scanner uses, so this checks that
            // the right length reached it; the mask bytes themselves are checked against literals
            // in the ipv6_prefix test.
            cl::ipv6_mask_from_prefix(want.b.data(), uint32_t(r.prefix));
            EXPECT_EQ(mask, want) << cl::to_utf8(r.text);
        }
    }
}

TEST(ip_net_list, mixed_families)
{
    // Starts with two default entries. The size of 3 expected below holds only if the scanner
    // replaces what the vector held instead of appending to it.
    std::vector<cl::dual_ip_net> nets(2);
    const char16_t* text = u"192.168.0.0/16,fe80::/10,10.0.0.1";
    const char16_t* cur = text;
    ASSERT_TRUE(cl::parse_ip_net_list(cur, nets, false));
    ASSERT_EQ(nets.size(), 3u);
    EXPECT_EQ(*cur, 0);
    EXPECT_EQ(cl::dual_ip_to_string(nets[0].address), "192.168.0.0");
    // A /16 on an IPv4 network becomes bytes 12 and 13 of the mapped mask, after the two 0xFF
    // bytes of the mapping.
    const std::array<uint8_t, 16> v4_16 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0};
    EXPECT_EQ(nets[0].mask, v4_16);
    EXPECT_EQ(cl::dual_ip_to_string(nets[1].address), "fe80::");
    // For /10 byte 0 is used up by eight bits and two remain for byte 1, giving 0xC0.
    EXPECT_EQ(nets[1].mask[1], 0xC0);
    // An IPv4 address without a mask gets all ones, which reach the last byte of the mapped mask.
    EXPECT_EQ(nets[2].mask[15], 0xFF);

    // The same text and vector again, now with masks required: the list ends before the item it
    // cannot read, yet succeeds with the two networks already found, and the cursor marks where
    // reading stopped.
    cur = text;
    EXPECT_TRUE(cl::parse_ip_net_list(cur, nets, true));          // the last one has no mask: left unread
    EXPECT_EQ(nets.size(), 2u);
    EXPECT_EQ(std::u16string(cur), u"10.0.0.1");
    // With no readable item at all the call fails, and the entries of the previous call are gone
    // as well.
    cur = u"bad";
    EXPECT_FALSE(cl::parse_ip_net_list(cur, nets, false));
    EXPECT_TRUE(nets.empty());
    // A trailing comma does not undo the network before it.
    cur = u"1.2.3.4,";
    EXPECT_TRUE(cl::parse_ip_net_list(cur, nets, false));
    EXPECT_EQ(nets.size(), 1u);
}

TEST(ip_port, endpoints)
{
    struct row { const char16_t* text; bool ok; const char* address; uint16_t port; int used; };
    // The row with 65617 guards against a cast before the range check: 65617 - 65536 = 81 would
    // look like a valid port.
    const row rows[] = {
        {u"1.2.3.4:80", true, "1.2.3.4", 80, 10},
        {u"[::1]:8080", true, "::1", 8080, 10},
        {u"1.2.3.4:65535", true, "1.2.3.4", 65535, 13},
        {u"1.2.3.4:65536", false, "", 0, 0},                          // no wrap to port 0
        {u"1.2.3.4:65617", false, "", 0, 0},
        {u"1.2.3.4", false, "", 0, 0},                                // the port is not optional
        {u"1.2.3.4:", false, "", 0, 0},
        {u"[::1]", false, "", 0, 0},
        {u"host:80", false, "", 0, 0},
    };
    for (const row& r : rows) {
        // A fresh address for each row, so that no result of an earlier row can satisfy a later
        // one.
        cl::dual_ip_adr a;
        uint16_t port = 1;
        const char16_t* cur = r.text;
        EXPECT_EQ(cl::parse_ip_port(cur, a, port), r.ok) << cl::to_utf8(r.text);
        EXPECT_EQ(cur - r.text, r.used) << cl::to_utf8(r.text);
        if (r.ok) {
            EXPECT_EQ(cl::dual_ip_to_string(a), r.address);
            EXPECT_EQ(port, r.port);
        }
    }
}

TEST(ipv6_prefix, masks_and_comparison)
{
    // Members missing from a mask's initializer are zero, so the rows for 64 and 10 need only
    // their leading bytes.
    struct row { uint32_t n; std::array<uint8_t, 16> mask; };
    const std::array<uint8_t, 16> zero{}, ones = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                  0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const row rows[] = {
        {0, zero}, {128, ones}, {200, ones},
        {64, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {10, {0xFF, 0xC0}},
    };
    for (const row& r : rows) {
        // Left uninitialized on purpose of the check: the comparison holds only if the helper
        // writes all 16 bytes, zeros included.
        std::array<uint8_t, 16> m;
        // The helper hands back the buffer it was given, which lets a call be used directly as an
        // argument.
        EXPECT_EQ(cl::ipv6_mask_from_prefix(m.data(), r.n), m.data());
        EXPECT_EQ(m, r.mask) << r.n;
    }
    std::array<uint8_t, 16> a = {0x20, 0x01, 0x0d, 0xb8}, b = a;
    b[1] = 0x03;                                                    // differs in bit 15
    // For 14 bits one whole byte is compared and then six bits under the mask 0xFC. The bytes 0x01
    // and 0x03 differ by 0x02, which that mask hides; with 16 bits both bytes are compared in
    // full.
    EXPECT_TRUE(cl::ipv6_prefix_equal(a.data(), b.data(), 14));
    EXPECT_FALSE(cl::ipv6_prefix_equal(a.data(), b.data(), 16));
    b = a;
    // Byte 12 lies beyond the eight bytes that a length of 64 compares, so the out-of-range
    // lengths 0 and 129 report equality and only the full 128 sees the difference.
    b[12] = 1;                                                      // differs after bit 64
    EXPECT_TRUE(cl::ipv6_prefix_equal(a.data(), b.data(), 0));      // counts as 64
    EXPECT_TRUE(cl::ipv6_prefix_equal(a.data(), b.data(), 129));
    EXPECT_FALSE(cl::ipv6_prefix_equal(a.data(), b.data(), 128));
}

}  // namespace
