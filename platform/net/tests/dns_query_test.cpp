// dns_query_test.cpp: address queries against a small name server on
// 127.0.0.1 that the test runs: the records' time-to-live, a name that does
// not exist, a type without records, and names that are no DNS names.
#include "platform/net/dns_query.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include "platform/net/tests/test_name_server.h"

namespace {

TEST(dns_query, records_and_failures_from_the_name_server)
{
    net_test::name_server server("a.example");
    win::dns_set_test_server(htonl(INADDR_LOOPBACK), server.port);
    struct row {
        const char16_t* name;
        uint16_t type;
        int32_t result;
        uint32_t ttl;
    } rows[] = {
        {u"a.example", win::dns_type_a, 0, 300},
        {u"a.example", win::dns_type_aaaa, win::dns_info_no_records, 0},
        {u"missing.example", win::dns_type_a, win::dns_error_rcode_name_error, 0},
        {u"", win::dns_type_a, win::dns_error_invalid_name, 0},
        {u"\u00e4.example", win::dns_type_a, win::dns_error_invalid_name, 0},
    };
    for (const row& r : rows) {
        std::vector<win::dns_record> records;
        EXPECT_EQ(win::dns_query_w(r.name, r.type, win::dns_query_bypass_cache, records), r.result)
            << "row " << (&r - rows);
        if (r.result == 0) {
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].ttl, r.ttl);
            EXPECT_EQ(records[0].data[0], 192);
            EXPECT_EQ(records[0].data[3], 7);
        } else {
            EXPECT_TRUE(records.empty());
        }
    }
    win::dns_set_test_server(0, 0);
}

}  // namespace
