// ip_ranges_test.cpp: the block-list line formats, the reading of one list
// file with its report, and the sort-and-merge and lookups of range vectors.
#include "driver/classify/lists/ip_ranges.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/address/address_parse.h"
#include "common/file/mem_file.h"
#include "common/trace/string_trace.h"
#include "common/trace/tracer.h"

namespace {
// The parser gets its own pointer, so text still shows the whole input in the failure message.
// EXPECT is used because ASSERT cannot return from a function with a result.
uint32_t v4(const char* text)
{
    const char* p = text;
    cl::ip_adr a;
    EXPECT_TRUE(cl::parse_ipv4_a(p, a)) << text;
    return ipv4_number(a);
}

ipv6_number v6(const char* text)
{
    const char* p = text;
    cl::ipv6_adr a;
    EXPECT_TRUE(cl::parse_ipv6_a(p, a)) << text;
    return ipv6_number_of(a);
}

// A reply list that collects into a string.
struct reply_text {
    // The sink writes into text through a pointer, and the destructor detaches it from the list
    // before either is destroyed.
    std::string text;
    cl::string_trace sink{&text};
    cl::tracer list;
    reply_text() { cl::tracer_add(&list, &sink); }
    ~reply_text() { cl::tracer_remove(&list, &sink); }
};

// Everything one run of iplist_load_file yields, so a test can check the report against the
// ranges.
struct loaded {
    std::string report;
    std::vector<ipv4_range> r4;
    std::vector<ipv6_range> r6;
    iplist_file_counts counts;
};

// Runs the loader over an in-memory file. The report is copied out before the reply list goes
// away.
loaded load(std::string content)
{
    loaded out;
    reply_text reply;
    cl::mem_file file(content);
    out.counts = iplist_load_file(&reply.list, file, out.r4, out.r6);
    out.report = reply.text;
    return out;
}
}  // namespace

TEST(iplist_lines, both_formats_and_both_families)
{
    // One line is given to both parsers, with the family expected from each. The start and end are
    // what the eMule parser should find, and also the protowall parser for IPv4.
    struct row {
        std::string line;
        range_family emule;
        std::optional<range_family> protowall;   // none: not asked
        const char* start;
        const char* end;
    };
    using f = range_family;
    const row rows[] = {
        {"1.2.3.0 - 1.2.3.255 , 000 , some text", f::v4, f::none, "1.2.3.0", "1.2.3.255"},
        {"  001.002.003.004-001.002.003.009", f::v4, f::none, "1.2.3.4", "1.2.3.9"},
        {"\t10.0.0.0\t-\t10.0.0.255", f::v4, f::none, "10.0.0.0", "10.0.0.255"},
        {"0000000010.0.0.1 - 10.0.0.2", f::v4, f::none, "10.0.0.1", "10.0.0.2"},   // leading zeros do not count
        {"Some ISP:1.2.3.0-1.2.3.255", f::none, f::v4, "1.2.3.0", "1.2.3.255"},
        {"Some ISP:  1.2.3.0 - 1.2.3.255", f::none, f::v4, "1.2.3.0", "1.2.3.255"},
        {"2001:db8::1 - 2001:db8::ff", f::v6, f::v6, "2001:db8::1", "2001:db8::ff"},   // protowall: "2001" describes
        {"net:2001:db8::-2001:db8::ffff", f::none, f::v6, "2001:db8::", "2001:db8::ffff"},
        {"::ffff:1.2.3.4 - ::ffff:1.2.3.5", f::v6, {}, "::ffff:1.2.3.4", "::ffff:1.2.3.5"},
    };
    for (const row& r : rows) {
        // Pass 0 is the eMule parser, pass 1 the protowall parser; the second is skipped for rows
        // that state no expectation for it.
        for (int which = 0; which < 2; ++which) {
            if (which && !r.protowall)
                continue;
            ipv4_range a4;
            ipv6_range a6;
            range_family want = which ? *r.protowall : r.emule;
            range_family got = which ? iplist_parse_protowall_line(r.line, a4, a6) : iplist_parse_emule_line(r.line, a4, a6);
            EXPECT_EQ(got, want) << r.line << " parser " << which;
            // Addresses are compared only when the family is right, so a wrong family gives one
            // clear failure instead of a second one about an unfilled range.
            if (got == f::v4 && want == f::v4) {
                EXPECT_EQ(a4, (ipv4_range{v4(r.start), v4(r.end)})) << r.line;
            }
            // IPv6 ends are checked for the eMule parser only. Protowall takes the text before the
            // first colon as description, so "2001:db8::1 - 2001:db8::ff" parses there as a range
            // starting at db8::1.
            if (got == f::v6 && want == f::v6 && which == 0) {
                EXPECT_TRUE(a6 == (ipv6_range{v6(r.start), v6(r.end)})) << r.line;
            }
        }
    }
}

TEST(iplist_lines, malformed_lines_do_not_parse)
{
    // Strings rather than C literals, because one row holds a NUL and needs its explicit length of
    // 18.
    const std::string bad[] = {
        "",
        "# comment",
        "1.2.3.4",                       // no end
        "1.2.3.4 -",                     // no end
        "1.2.3.4 1.2.3.5",               // no "-"
        "1.2.3.256 - 1.2.3.4",           // part above 255
        "1.2.3.1234 - 1.2.3.4",          // four digits
        "1.2.3 - 1.2.3.4",               // three parts
        "+1.2.3.4 - 1.2.3.5",            // a sign is no digit
        "0x1.2.3.4 - 1.2.3.5",           // nor a radix prefix
        "1.2.3.4 - ::1",                 // families differ
        "::1 - 1.2.3.4",
        "2001:db8::1::2 - ::3",          // two "::"
        std::string("1.2.3.4\0 - 1.2.3.5", 18),   // a NUL ends nothing early but breaks the range
        std::string(100000, '1'),        // a long run of digits
        std::string(5000, ':') + " - ::1",
    };
    for (const std::string& line : bad) {
        // The value 7 marks the ranges as untouched; a refused line must leave the caller's IPv4
        // range as it was.
        ipv4_range a4{7, 7};
        ipv6_range a6{7, 7};
        // Only the first 60 characters are printed, as some rows are thousands of characters long.
        EXPECT_EQ(iplist_parse_emule_line(line, a4, a6), range_family::none) << line.substr(0, 60);
        EXPECT_EQ(a4, (ipv4_range{7, 7}));
    }
    ipv4_range a4;
    ipv6_range a6;
    // The same range is valid once a description and colon precede it; without the colon the
    // protowall parser refuses it.
    EXPECT_EQ(iplist_parse_protowall_line("no colon 1.2.3.4 - 1.2.3.5", a4, a6), range_family::none);
}

TEST(iplist_file, comment_and_blank_lines_before_emule_lines_are_ignored)
{
    loaded l = load("# a comment\n\n1.2.3.0 - 1.2.3.255 , 100 , one\r\n5.6.7.8 - 5.6.7.9 , 0 , two\n");
    // The comment and the blank line are the two ignored ones. They do not settle the format, and
    // the final line feed does not add a fifth line.
    EXPECT_EQ(l.report, "4 lines read (emule format), 2 lines ignored\n");
    EXPECT_EQ(l.r4, (std::vector<ipv4_range>{{v4("1.2.3.0"), v4("1.2.3.255")}, {v4("5.6.7.8"), v4("5.6.7.9")}}));
    EXPECT_TRUE(l.r6.empty());
}

TEST(iplist_file, the_first_parsing_line_fixes_the_format)
{
    // A protowall line without ":" and an eMule line later are both ignored.
    loaded l = load("first:1.1.1.1-1.1.1.2\nno colon here 2.2.2.2-2.2.2.3\nthird:3.3.3.3 - 3.3.3.4\n"
                    "4.4.4.4 - 4.4.4.5\n");
    EXPECT_EQ(l.report, "4 lines read (protowall format), 2 lines ignored\n");
    EXPECT_EQ(l.r4.size(), 2u);

    l = load("x\ny\n");
    // When no line parses, the format stays unknown and every line counts as ignored.
    EXPECT_EQ(l.report, "2 lines read (unknown format), 2 lines ignored\n");
    EXPECT_TRUE(l.r4.empty() && l.r6.empty());

    l = load("");
    EXPECT_EQ(l.report, "0 lines read (unknown format), 0 lines ignored\n");
}

TEST(iplist_file, reversed_ranges_are_dropped_but_not_ignored)
{
    loaded l = load("10.0.0.9 - 10.0.0.1\n10.0.0.1 - 10.0.0.9\n::9 - ::1\n::1 - ::1\n");
    EXPECT_EQ(l.report, "4 lines read (emule format), 0 lines ignored\n");
    EXPECT_EQ(l.r4, (std::vector<ipv4_range>{{v4("10.0.0.1"), v4("10.0.0.9")}}));
    // ASSERT stops the test here, because the next line indexes the first element.
    ASSERT_EQ(l.r6.size(), 1u);
    // A range whose start equals its end is a single address, not a reversed range.
    EXPECT_TRUE(l.r6[0] == (ipv6_range{1, 1}));
}

TEST(iplist_file, counts_are_grouped_and_lines_of_any_length_are_read)
{
    // The content has 1500 ranges, one huge line, one line of NULs and a last range without a line
    // feed: 1503 lines, of which 2 are ignored and 1501 give a range.
    std::string content;
    for (int i = 0; i < 1500; ++i)
        content += "1.2.3.4 - 1.2.3.5\n";
    content += std::string(1 << 20, 'x') + "\n";       // one line of a MiB
    content += std::string(70000, '\0') + "\n";       // NULs
    // Text after the range does not spoil an eMule line, even 9000 spaces further on.
    content += "1.2.3.4 - 1.2.3.5" + std::string(9000, ' ') + "tail";   // no final line feed
    loaded l = load(content);
    EXPECT_EQ(l.report, "1,503 lines read (emule format), 2 lines ignored\n");
    EXPECT_EQ(l.r4.size(), 1501u);
}

TEST(iplist_optimize, touching_ranges_merge_and_gaps_stay)
{
    struct row {
        std::vector<ipv4_range> in, out;
        size_t removed;
    };
    // The top address is a case of its own: the end plus one would wrap to 0, so a merge that
    // tests for touching ranges that way would fail here.
    const uint32_t max = UINT32_MAX;
    const row rows[] = {
        {{{v4("10.0.1.0"), v4("10.0.1.255")}, {v4("10.0.0.0"), v4("10.0.0.255")}},
         {{v4("10.0.0.0"), v4("10.0.1.255")}}, 1},
        {{{v4("10.0.0.0"), v4("10.0.0.255")}, {v4("10.0.2.0"), v4("10.0.2.255")}},
         {{v4("10.0.0.0"), v4("10.0.0.255")}, {v4("10.0.2.0"), v4("10.0.2.255")}}, 0},
        {{{5, 20}, {7, 9}, {10, 12}, {30, 40}}, {{5, 20}, {30, 40}}, 2},                      // contained ranges
        {{{v4("200.0.0.0"), max}, {v4("220.0.0.0"), v4("220.0.0.1")}, {v4("250.0.0.0"), max}},
         {{v4("200.0.0.0"), max}}, 2},                                                       // ends at the top
        {{{9, 1}, {3, 4}}, {{3, 4}}, 1},                                                      // reversed
        {{{0, 0}, {1, 1}, {2, 2}}, {{0, 2}}, 2},
    };
    for (const row& r : rows) {
        std::vector<ipv4_range> v = r.in;
        reply_text reply;
        iplist_optimize(&reply.list, u"block", v);
        EXPECT_EQ(v, r.out);
        // The removed count covers merged and reversed entries alike. Even a single 8-byte range
        // is reported as 1 kb, so the size is rounded up.
        EXPECT_EQ(reply.text, "sorted & optimized 'block': " + std::to_string(r.removed) + " IPv4 entries removed\n" +
                                  std::to_string(r.out.size()) + " entries total (1 kb memory)\n\n");
    }
    std::vector<ipv4_range> empty;
    reply_text reply;
    iplist_optimize(&reply.list, u"none", empty);
    // An empty vector produces no report at all, not one with zero counts.
    EXPECT_EQ(reply.text, "");
}

TEST(iplist_optimize, ipv6_merges_the_same_way_and_reports_its_memory)
{
    std::vector<ipv6_range> v;
    for (uint32_t i = 0; i < 40; ++i)
        v.push_back({ipv6_number(i) * 10, ipv6_number(i) * 10 + 4});   // 40 separate ranges
    // The range 5 to 9 touches 0 to 4 on one side and 10 to 14 on the other, so three entries
    // become 0 to 14 and two are removed.
    v.push_back({v6("::5"), v6("::9")});                                  // joins the first two
    v.push_back({ipv6_number_max - 1, ipv6_number_max});
    // Lies inside the entry before it, at the very top of the number range, and accounts for the
    // third removal.
    v.push_back({ipv6_number_max, ipv6_number_max});
    reply_text reply;
    iplist_optimize_v6(&reply.list, u"six", v);
    // 43 entries less 3 leave 40. At two 128-bit numbers each that is 1280 bytes, which rounds up
    // to 2 kb.
    EXPECT_EQ(reply.text, "sorted & optimized 'six': 3 IPv6 entries removed\n40 entries total (2 kb memory)\n\n");
    EXPECT_TRUE(v.front() == (ipv6_range{0, 14}));
    EXPECT_TRUE(v.back() == (ipv6_range{ipv6_number_max - 1, ipv6_number_max}));
}

TEST(iplist_lookup, binary_search_over_merged_ranges)
{
    // Already sorted and disjoint, the form iplist_optimize produces and the binary search relies
    // on.
    std::vector<ipv4_range> v = {{v4("10.0.0.0"), v4("10.0.0.255")}, {v4("10.0.2.0"), v4("10.0.2.255")}};
    struct row {
        const char* address;
        bool in;
    };
    // Covers both ends of a range, the gap between the two, the addresses just outside them and
    // the extremes of the address space.
    const row rows[] = {{"10.0.0.0", true},   {"10.0.0.255", true},      {"10.0.2.7", true},
                        {"10.0.2.0", true},   {"10.0.1.1", false},       {"9.255.255.255", false},
                        {"10.0.3.0", false},  {"255.255.255.255", false}, {"0.0.0.0", false}};
    for (const row& r : rows)
        EXPECT_EQ(ranges_contain(v, v4(r.address)), r.in) << r.address;
    // An empty vector contains nothing, not even address 0.
    EXPECT_FALSE(ranges_contain(std::vector<ipv4_range>{}, 0));

    std::vector<ipv6_range> w = {{v6("2001:db8::"), v6("2001:db8::ffff")}};
    EXPECT_TRUE(ranges_contain(w, v6("2001:db8::1234")));
    // 2001:db8::1:0 is the first address after 2001:db8::ffff, so this checks that the end is
    // inclusive and goes no further.
    EXPECT_FALSE(ranges_contain(w, v6("2001:db8::1:0")));
}
