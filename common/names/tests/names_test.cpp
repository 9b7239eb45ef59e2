// names_test.cpp: lookups in the name tables and the tables' shape.
#include "common/names/names.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/names/name_tables.h"

namespace {

// Checks the lookups with known and unknown numbers, then the shape of the tables themselves.
// Lookups that may return null pass through or_null, so that rows can state "(null)" as the
// expected text and comparisons go by content rather than by pointer. The table checks include the
// internal table header and count rows directly, so adding a row means changing the totals here.
std::string or_null(const char* s) { return s ? s : "(null)"; }

TEST(ethertype_name, known_types_only)
{
    const std::pair<uint16_t, const char*> rows[] = {
        {0x0800, "IP"}, {0x0806, "ARP"}, {0x8035, "RARP"}, {0x86DD, "IPv6"}, {0x8100, "(null)"}, {0, "(null)"}};
    for (auto [type, name] : rows) EXPECT_EQ(or_null(cl::ethertype_name(type)), name) << type;
}

TEST(ip_protocol_name, the_sixteen_numbers)
{
    // 256 must find nothing: cut to one byte it would become 0 and wrongly give HOPOPT.
    const std::pair<uint32_t, const char*> rows[] = {{0, "HOPOPT"},   {6, "TCP"},        {58, "ICMPv6"},
                                                     {59, "IPv6-NoNxt"}, {135, "Mobility"}, {136, "(null)"},
                                                     {3, "(null)"},   {256, "(null)"}};
    for (auto [number, name] : rows) EXPECT_EQ(or_null(cl::ip_protocol_name(number)), name) << number;
}

TEST(ndis_status_name, name_with_code_or_code_alone)
{
    // Hexadecimal digits are lower case and padded to eight, both beside a name and alone.
    const std::pair<uint32_t, const char*> rows[] = {
        {0, "NDIS_STATUS_SUCCESS (0x00000000)"},
        {7, "0x00000007"},
        {0x4001000B, "NDIS_STATUS_MEDIA_CONNECT (0x4001000b)"},
        {0x40020008, "NDIS_STATUS_OFFLOAD_ENCASPULATION_CHANGE (0x40020008)"},
        {0xC000009A, "NDIS_STATUS_RESOURCES (0xc000009a)"},
        {0x80001396, "NDIS_ERROR_CODE_ADAPTER_DISABLED (0x80001396)"},
        {0xFFFFFFFF, "0xffffffff"},
    };
    for (auto [code, text] : rows) EXPECT_EQ(cl::ndis_status_name(code), text);
}

TEST(ndis_status_name, table_has_189_distinct_codes)
{
    // Sets drop duplicates, so sizes equal to the row count prove that no code and no name occurs
    // twice. A repeated code would leave its later row unreachable, as the search stops at the
    // first match.
    std::set<uint32_t> codes;
    std::set<std::string> names;
    for (const cl::number_name& r : cl::ndis_status_names) {
        codes.insert(r.number);
        names.insert(r.name);
    }
    EXPECT_EQ(std::size(cl::ndis_status_names), 189u);
    EXPECT_EQ(codes.size(), 189u);
    EXPECT_EQ(names.size(), 189u);
}

TEST(mac_vendor_name, prefixes_of_nine_vendors)
{
    struct row { uint8_t prefix[3]; const char* name; };
    // 00 50 57 lies one above a listed prefix and must give null, which shows that prefixes match
    // exactly and not by range.
    const row rows[] = {{{0x00, 0x50, 0x56}, "VMware"},   {{0x00, 0x50, 0x57}, "(null)"},
                        {{0xBC, 0x05, 0x43}, "AVM"},      {{0x88, 0x4B, 0x39}, "Siemens"},
                        {{0xF0, 0x7D, 0x68}, "D-Link"},   {{0xC0, 0xC1, 0xC0}, "Linksys"},
                        {{0x7C, 0xED, 0x8D}, "Microsoft"}, {{0x50, 0x67, 0xF0}, "Zyxel"}};
    for (const row& r : rows) EXPECT_EQ(or_null(cl::mac_vendor_name(r.prefix)), r.name) << r.name;
    std::set<std::string> vendors;
    for (const cl::number_name& r : cl::mac_vendor_names) vendors.insert(r.name);
    EXPECT_EQ(std::size(cl::mac_vendor_names), 121u);
    // Many prefixes share a vendor: 121 rows carry nine different names, compared as text.
    EXPECT_EQ(vendors.size(), 9u);
}

}  // namespace
