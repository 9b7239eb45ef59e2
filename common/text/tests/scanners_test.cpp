// scanners_test.cpp: list, range, protocol, flag, word and literal scanners,
// with where each leaves its cursor.
#include "common/text/scanners.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <tuple>

#include "common/text/char_class.h"
#include "common/text/convert.h"

namespace {

using u32s = std::vector<uint32_t>;
using pairs = std::vector<std::pair<uint32_t, uint32_t>>;
constexpr uint32_t all = 0xFFFFFFFF;

// Runs a list scanner over text; gives its result, the items and the characters consumed.
using range_list = std::vector<std::pair<uint32_t, uint32_t>>;

// The scanner moves cur itself, so its distance from text is the number of characters consumed.
// One tuple of result, items and distance lets a single comparison cover all three.
template <class T, class F>
std::tuple<bool, std::vector<T>, int> list_of(F scanner, const char16_t* text)
{
    // Three zero items go in first: a scanner that only appended would leave them in front of its
    // own, and the rows expecting an empty list would fail.
    std::vector<T> out(3);                                // emptied by the scanner
    const char16_t* cur = text;
    const bool ok = scanner(cur, out);
    return {ok, out, int(cur - text)};
}

// Once an item has been read, text that is no number merely ends the list: "1,x" succeeds with {1}
// and the cursor on the x. A number beyond 32 bits fails the call instead, though the items before
// it stay in the list, as {1} does for "1,4294967296".
TEST(list_scanners, uint_lists)
{
    struct row { const char16_t* text; bool ok; u32s items; int used; };
    const row rows[] = {
        {u"", false, {}, 0},
        {u"1,2,", true, {1, 2}, 4},                        // the cursor after the last comma
        {u"1,2 3", true, {1, 2}, 3},
        {u"7", true, {7}, 1},
        {u"x", false, {}, 0},
        {u"1,x", true, {1}, 2},
        {u"0x10,0y11", true, {16, 3}, 9},
        {u"-1", true, {all}, 2},
        {u"4294967295", true, {all}, 10},
        {u"-2147483648", true, {0x80000000}, 11},
        {u"4294967297", false, {}, 10},                   // too big: refused, not wrapped to 1
        {u"1,4294967296", false, {1}, 12},                // and the whole list with it
        {u"-2147483649", false, {}, 11},
        {u"18446744073709551617", false, {}, 20},
        {u"0x100000000", false, {}, 11},
    };
    for (const row& r : rows)
        EXPECT_EQ(list_of<uint32_t>(cl::parse_uint_list, r.text), std::make_tuple(r.ok, r.items, r.used))
            << cl::to_utf8(r.text);
}

// Value and mask must each fit a byte, so 255 passes and 256 fails on either side of the slash. An
// item without a slash gets a mask of all 32 bits, not 0xFF, which is why 8 pairs with 0xFFFFFFFF.
TEST(list_scanners, value_mask_lists)
{
    struct row { const char16_t* text; bool ok; pairs items; };
    const row rows[] = {
        {u"3/4,8", true, {{3, 4}, {8, all}}},
        {u"256", false, {}},
        {u"3/256", false, {}},
        {u"4294967296", false, {}},                        // overlong: no wrap back to 0
        {u"18446744073709551616", false, {}},
        {u"3/-1", false, {}},
        {u"5/", true, {}},                                 // an item without its second value is dropped
        {u"5/,6", true, {{6, all}}},
        {u"255/255", true, {{255, 255}}},
        {u"", false, {}},
        {u"1,", true, {{1, all}}},
    };
    for (const row& r : rows) {
        const auto [ok, items, used] = list_of<range_list::value_type>(cl::parse_value_mask_list, r.text);
        EXPECT_EQ(ok, r.ok) << cl::to_utf8(r.text);
        // Items are compared on success only, so a failing row says nothing about what the list
        // then holds.
        if (r.ok) { EXPECT_EQ(items, r.items) << cl::to_utf8(r.text); }
    }
}

// The two ends come back in ascending order whatever order the text has: "8000:80" gives low 80
// and high 8000. A missing low end reads as 0 and a missing high end as all ones, but ":" alone
// fails because at least one end must be given.
TEST(list_scanners, port_ranges)
{
    struct row { const char16_t* text; bool ok; uint32_t low, high; int used; };
    const row rows[] = {
        {u"8000:80", true, 80, 8000, 7},
        {u"80:", true, 80, all, 3},
        {u":", false, 0, 0, 1},                            // the cursor after the ':'
        {u":x", false, 0, 0, 1},
        {u":80", true, 0, 80, 3},
        {u"80", true, 80, 80, 2},
        {u"x", false, 0, 0, 0},
        {u"0x50:0x51", true, 80, 81, 9},
        {u"4294967295:", true, all, all, 11},
        {u"4294967376", false, 0, 0, 10},                 // 2^32 + 80 is no port 80
        {u"1:4294967376", false, 0, 0, 12},
        {u":4294967296", false, 0, 0, 11},
        {u"18446744073709551696", false, 0, 0, 20},       // 2^64 + 80 neither
        {u"-1:5", true, 5, all, 4},                       // "-1" is all ones, as before
    };
    for (const row& r : rows) {
        uint32_t low = 0, high = 0;
        const char16_t* cur = r.text;
        EXPECT_EQ(cl::parse_port_range(cur, low, high), r.ok) << cl::to_utf8(r.text);
        EXPECT_EQ(cur - r.text, r.used) << cl::to_utf8(r.text);
        if (r.ok) {
            EXPECT_EQ(low, r.low) << cl::to_utf8(r.text);
            EXPECT_EQ(high, r.high) << cl::to_utf8(r.text);
        }
    }
    uint64_t low, high;
    const char16_t* cur = u"5:";
    EXPECT_TRUE(cl::parse_range64(cur, low, high));
    EXPECT_EQ(high, ~uint64_t{0});
    // This value needs more than 32 bits, so the case covers both the full width and the swap of
    // the ends.
    cur = u"10000000000:1";
    EXPECT_TRUE(cl::parse_range64(cur, low, high));
    EXPECT_EQ(low, 1u);
    EXPECT_EQ(high, 10000000000u);
    cur = u"18446744073709551615:0";
    EXPECT_TRUE(cl::parse_range64(cur, low, high));
    EXPECT_EQ(high, ~uint64_t{0});
    EXPECT_EQ(low, 0u);
    for (const char16_t* text : {u"18446744073709551616", u"1:18446744073709551617", u"-9223372036854775809"}) {
        cur = text;
        EXPECT_FALSE(cl::parse_range64(cur, low, high)) << cl::to_utf8(text);
    }
    const auto ranges = list_of<range_list::value_type>(cl::parse_port_range_list, u"1:2,:5,9");
    EXPECT_EQ(ranges, std::make_tuple(true, range_list{{1, 2}, {0, 5}, {9, 9}}, 8));
    const auto wrapped = list_of<range_list::value_type>(cl::parse_port_range_list, u"1:2,4294967376");
    EXPECT_EQ(std::get<0>(wrapped), false);
    EXPECT_EQ(std::get<2>(wrapped), 14);
}

// The number column holds on failure too: 99 means nothing was stored, while 300 and even the
// wrapped 6 of 2^64 + 6 were stored and still refused. A caller must therefore go by the result,
// not by the number.
TEST(protocol_scanner, names_and_numbers)
{
    struct row { const char16_t* text; bool ok; uint32_t number; int used; };
    const row rows[] = {
        {u"udp", true, 17, 3},
        {u"6", true, 6, 1},
        {u"300", false, 300, 0},                           // stored, but no protocol; the cursor stays
        {u"ipv6", true, 41, 4},                            // one name, not "ipv" and 6
        {u"ipv6-frag", true, 44, 9},
        {u"ipv6-route", true, 43, 10},
        {u"ipv6-nonxt", true, 59, 10},
        {u"ipv6-opts", true, 60, 9},
        {u"icmpv6", true, 58, 6},
        {u"hopopt", true, 0, 6},
        {u"mobility", true, 135, 8},
        {u"tcp,udp", true, 6, 3},
        {u"ipx", false, 99, 0},                            // unknown names fail, the cursor stays
        {u"ipv", false, 99, 0},
        {u"ipv66", false, 99, 0},
        {u"TCP", false, 99, 0},                            // only the lower-case spellings are names
        {u"0x11", true, 17, 4},
        {u"-5", false, uint32_t(-5), 0},
        {u"18446744073709551622", false, 6, 0},            // 2^64 + 6 does not wrap to TCP
        {u"", false, 99, 0},
    };
    for (const row& r : rows) {
        uint32_t p = 99;
        const char16_t* cur = r.text;
        EXPECT_EQ(cl::parse_ip_protocol(cur, p), r.ok) << cl::to_utf8(r.text);
        EXPECT_EQ(p, r.number) << cl::to_utf8(r.text);
        EXPECT_EQ(cur - r.text, r.used) << cl::to_utf8(r.text);
    }
    EXPECT_EQ(list_of<uint32_t>(cl::parse_ip_protocol_list, u"tcp,ipv6,17,ipv6-frag"),
              std::make_tuple(true, u32s{6, 41, 17, 44}, 21));
    // A bad first item fails the list with the cursor at the start; after a good item, the same
    // name ends it successfully behind the comma.
    EXPECT_EQ(list_of<uint32_t>(cl::parse_ip_protocol_list, u"ipvx"), std::make_tuple(false, u32s{}, 0));
    EXPECT_EQ(list_of<uint32_t>(cl::parse_ip_protocol_list, u"tcp,ipvx"), std::make_tuple(true, u32s{6}, 4));
    // A bad later item ends the list in front of it, for the caller to read.
    EXPECT_EQ(list_of<uint32_t>(cl::parse_ip_protocol_list, u"6,300 x"), std::make_tuple(true, u32s{6}, 2));
    using range_list = std::vector<cl::port_range>;
    // parse_port_range on its own leaves the cursor behind the ':' of ":x", yet the list reports 2
    // characters, not 3: it goes back to the start of the item that failed.
    EXPECT_EQ(list_of<cl::port_range>(cl::parse_port_range_list, u"1,:x"), std::make_tuple(true, range_list{{1, 1}}, 2));
}

// Names combine by OR, whatever their case: syn is 0x02 and ack 0x10, so "syn,Ack" gives 0x12.
// After a comma another name must follow, so "syn," fails with the cursor at the end.
TEST(flag_and_word_scanners, tcp_flags)
{
    struct row { const char16_t* text; bool ok; uint8_t flags; int used; };
    const row rows[] = {
        {u"syn,Ack", true, 0x12, 7},
        {u"syn,xyz", false, 0x02, 7},
        {u"ALL", true, 0x3F, 3},
        {u"none", true, 0, 4},
        {u"fin,rst,psh,urg x", true, 0x2D, 15},
        {u"", false, 0, 0},
        {u"syn,", false, 0x02, 4},
        {u"1", false, 0, 0},
    };
    for (const row& r : rows) {
        // Starting with every bit set shows that the caller's old flags are not kept; otherwise
        // "none" could not come out as 0.
        uint8_t f = 0xFF;
        const char16_t* cur = r.text;
        EXPECT_EQ(cl::parse_tcp_flags(cur, f), r.ok) << cl::to_utf8(r.text);
        if (r.ok) { EXPECT_EQ(f, r.flags) << cl::to_utf8(r.text); }
        EXPECT_EQ(cur - r.text, r.used) << cl::to_utf8(r.text);
    }
}

TEST(flag_and_word_scanners, words_literals_and_dotted_parts)
{
    const char16_t* cur = u" \t gset  x\u00E9y";
    EXPECT_EQ(cl::parse_word(cur), u"gset");
    EXPECT_EQ(cl::parse_word(cur), u"x\u00E9y");              // characters above 127 belong to the word
    // At the end of the text the word is empty and the cursor rests on the terminating zero
    // instead of stepping past it.
    EXPECT_EQ(cl::parse_word(cur), u"");
    EXPECT_EQ(*cur, 0);

    struct dotted { const char16_t* text; std::array<uint8_t, 4> bytes; };
    const dotted ds[] = {
        {u"10.1.2.3", {10, 1, 2, 3}},
        {u"0.00.000.0000", {0, 0, 0, 0}},
        {u"001.002.003.004", {1, 2, 3, 4}},
        {u"255.255.255", {255, 255, 255, 9}},                  // the fourth byte keeps the caller's value
        {u"1.256.3.4", {1, 9, 9, 9}},
        {u"1.1234.3.4", {1, 9, 9, 9}},
        {u"1.-1.3.4", {1, 9, 9, 9}},
        {u"", {9, 9, 9, 9}},
        {u"7x", {7, 9, 9, 9}},
    };
    for (const dotted& d : ds) {
        std::array<uint8_t, 4> b = {9, 9, 9, 9};
        // The destination pointer comes back even for incomplete text, so the return value cannot
        // tell a caller whether all four parts were read.
        EXPECT_EQ(cl::parse_dotted4(b.data(), d.text), b.data());
        EXPECT_EQ(b, d.bytes) << cl::to_utf8(d.text);
    }
}

}  // namespace
