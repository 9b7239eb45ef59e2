// l7_protocols_test.cpp: the protocol table, the registry's look-ups and the
// "protnames" listing.
#include "driver/classify/l7/l7_protocols.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/trace/string_trace.h"
#include "common/trace/tracer.h"

namespace {
// Checks the protocol table and the look-ups built on it: from an id to its bulk size, group and
// names, and from a name to its ids. Sixty ids share 55 filter names, because three ids use
// DIRECTCONNECT and four use E2K (60 - 2 - 3 = 55); such ids form a group numbered by the lowest
// of them. The listing is captured by attaching a string sink to a local tracer, which is detached
// again before both go out of scope.
std::string print_protnames()
{
    std::string text;
    cl::string_trace sink(&text);
    cl::tracer out;
    cl::tracer_add(&out, &sink);
    l7_protocols_print(&out);
    cl::tracer_remove(&out, &sink);
    return text;
}
}  // namespace

TEST(l7_protocols, table_holds_every_id_once_with_unique_display_names)
{
    std::set<int> ids;
    std::set<std::string> displays;
    for (const l7_protocol_row& row : l7_protocol_table) {
        EXPECT_TRUE(row.id >= 0 && row.id < l7_protocol_count) << row.display_name;
        EXPECT_TRUE(row.bulk_size == 512 || row.bulk_size == -1) << row.display_name;
        ids.insert(row.id);
        displays.insert(row.display_name);
    }
    // A set drops repeats, so an id or display name used twice among sixty rows would bring its
    // count below 60.
    EXPECT_EQ(ids.size(), 60u);
    EXPECT_EQ(displays.size(), 60u);
}

TEST(l7_protocols, protnames_lists_55_names_in_table_order)
{
    const std::string text = print_protnames();
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    // After the loop, start is just past the last line feed. Equality with the size means that no
    // unterminated text follows.
    EXPECT_EQ(start, text.size()) << "every name ends with a line feed";
    // This must stop the test on failure, because the fixed indexes below would otherwise read
    // past the vector.
    ASSERT_EQ(lines.size(), 55u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5),
              (std::vector<std::string>{"UNKNOWN", "UNKNOWN_BULK", "DNS_C", "FTPCMD_C", "HTTP_C"}));
    // DIRECTCONNECT (ids from 34) comes before E2K (ids from 29), so the order is that of the
    // table's rows and not of the ids. Each shared name is listed once.
    EXPECT_EQ(lines[15], "DIRECTCONNECT");
    EXPECT_EQ(lines[16], "E2K");
    EXPECT_EQ(lines[17], "FASTTRACK");
    EXPECT_EQ(lines[53], "QUIC_C");
    EXPECT_EQ(lines[54], "QUIC_S");
}

TEST(l7_protocols, registry_lookups_by_id)
{
    struct row {
        int id;
        int bulk, group;
        const char *display, *filter;
    };
    // Ids 35 and 36 report group 34, and 30 and 32 report group 29, while their display names stay
    // distinct. The bulk size of 512 belongs to the client in SMTP but to the server in POP3.
    const row rows[] = {
        {0, -1, 0, "Unknown", "UNKNOWN"},
        {3, -1, 3, "HTTP_S", "HTTP_S"},
        {17, 512, 17, "SMTP_C", "SMTP_C"},
        {18, -1, 18, "SMTP_S", "SMTP_S"},
        {15, -1, 15, "POP3_C", "POP3_C"},
        {16, 512, 16, "POP3_S", "POP3_S"},
        {34, 512, 34, "DC_C", "DIRECTCONNECT"},
        {35, 512, 34, "DC_S", "DIRECTCONNECT"},
        {36, 512, 34, "DC_CC", "DIRECTCONNECT"},
        {29, 512, 29, "E2K", "E2K"},
        {30, 512, 29, "E2K_S", "E2K"},
        {32, 512, 29, "E2K_CC", "E2K"},
        {44, -1, 44, "SSL_C_Bulk", "SSL_C_BULK"},
        {59, -1, 59, "QUIC_S", "QUIC_S"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(l7_bulk_size(r.id), r.bulk) << r.id;
        EXPECT_EQ(l7_group_id(r.id), r.group) << r.id;
        EXPECT_STREQ(l7_display_name(r.id), r.display) << r.id;
        EXPECT_STREQ(l7_filter_name(r.id), r.filter) << r.id;
    }
}

TEST(l7_protocols, names_match_without_regard_to_case)
{
    struct row {
        const char* name;
        std::optional<int> first;
        std::vector<int> all;
    };
    // Only whole names match: "SSL" is merely a prefix of a name and "E2KX" runs past one. A miss
    // is nullopt rather than 0, since 0 is the valid id of UNKNOWN.
    const row rows[] = {
        {"DIRECTCONNECT", 34, {34, 35, 36}},
        {"DirectConnect", 34, {34, 35, 36}},
        {"directconnect", 34, {34, 35, 36}},
        {"e2k", 29, {29, 30, 31, 32}},
        {"ssl_c", 10, {10}},
        {"SSL_C_bulk", 44, {44}},
        {"quic_s", 59, {59}},
        {"SSL", std::nullopt, {}},
        {"E2KX", std::nullopt, {}},
        {"", std::nullopt, {}},
    };
    for (const row& r : rows) {
        EXPECT_EQ(l7_id_by_name(r.name), r.first) << r.name;
        EXPECT_EQ(l7_ids_by_filter_name(r.name), r.all) << r.name;
    }
    EXPECT_EQ(the_l7_registry().id_by_name.size(), 55u);
}

TEST(l7_protocols, name_order_is_case_blind_and_shorter_first)
{
    l7_name_less less;
    // False in both orders makes the two spellings equivalent, which is what lets an ordered map
    // treat them as one key.
    EXPECT_FALSE(less("abc", "ABC"));
    EXPECT_FALSE(less("ABC", "abc"));
    EXPECT_TRUE(less("SSL_C", "ssl_c_bulk"));
    EXPECT_FALSE(less("ssl_c_bulk", "SSL_C"));
    // '_' (0x5F) sorts after the upper-case letters, as it does after upper-casing.
    EXPECT_TRUE(less("E2K", "e2k_"));
    // The first letters decide, A before B. A plain byte comparison would give the opposite, as
    // 'a' is 0x61 and 'B' is 0x42.
    EXPECT_TRUE(less("a_", "B"));
}

TEST(l7_protocols, ids_outside_the_table_read_as_unknown)
{
    // 60 is the first id past the table's end. Ids beyond either end give the same answers as id
    // 0.
    EXPECT_STREQ(l7_display_name(60), "Unknown");
    EXPECT_STREQ(l7_filter_name(-1), "UNKNOWN");
    EXPECT_EQ(l7_bulk_size(127), -1);
}
