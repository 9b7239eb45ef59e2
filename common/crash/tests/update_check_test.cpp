// update_check_test.cpp: version numbers, the plain-text XML lookup, the
// comparison with the published versions, and the fetch (HTTPS only, to a
// loopback server).
#include "common/crash/update_check.h"

#include <gtest/gtest.h>

#include "common/crash/maker_hosts.h"
#include "common/http_client/tests/loopback_server.h"
#include "platform/machine/test_root.h"

namespace {

TEST(parse_version_number, table)
{
    const std::pair<const char16_t*, uint32_t> cases[] = {
        {u"13.10", 1310},     {u"13.5", 135},          {u"13.05", 1305}, {u"13", 13},
        {u"13.", 13},         {u"", 0},                {u"13.10.3004", 130000010},
        {u" 7", 7},           {u"x", 0},               {u"1.2a", 102},
        {u"4294967295", 4294967295u},
    };
    for (const auto& [text, value] : cases)
        EXPECT_EQ(cl::parse_version_number(text), value) << std::u16string(text).size();
}

TEST(wstring_find_at, positions)
{
    EXPECT_EQ(cl::wstring_find_at(u"abcabc", u"bc", 0), 1);
    EXPECT_EQ(cl::wstring_find_at(u"abcabc", u"bc", 2), 4);
    EXPECT_EQ(cl::wstring_find_at(u"abcabc", u"x", 0), -1);
    EXPECT_EQ(cl::wstring_find_at(u"abc", u"", 2), 2);
    EXPECT_EQ(cl::wstring_find_at(u"abc", u"", 3), -1);
    EXPECT_EQ(cl::wstring_find_at(u"abc", u"a", -1), -1);
    EXPECT_EQ(cl::wstring_find_at(u"", u"", 0), -1);
}

constexpr char16_t versions[] =
    u"<?xml version=\"1.0\"?>\n<versions>\n"
    u" <korvalune>\n  <release><x64 version=\"13.10\"/></release>\n"
    u"  <beta><x64 version=\"13.10\" build=\"3100\"/></beta>\n </korvalune>\n"
    u" <other><release><x64bit version=\"2.0\"/></release></other>\n"
    u"</versions>\n";

TEST(simple_xml, values_by_path)
{
    EXPECT_EQ(cl::simple_xml_value(versions, u"versions/korvalune/release/x64", u"version"), u"13.10");
    EXPECT_EQ(cl::simple_xml_value(versions, u"versions/korvalune/beta/x64", u"build"), u"3100");
    // A step matches an element whose name merely begins with it.
    EXPECT_EQ(cl::simple_xml_value(versions, u"versions/other/release/x64", u"version"), u"2.0");
    EXPECT_EQ(cl::simple_xml_value(versions, u"versions/missing/release/x64", u"version"), u"");
    EXPECT_EQ(cl::simple_xml_value(versions, u"versions/korvalune/release/x64", u"build"), u"");
    EXPECT_EQ(cl::simple_xml_value(u"", u"a", u"b"), u"");
}

TEST(simple_xml, bounds_of_the_attribute_search)
{
    // Without a "/>" after it, the element ends with its closing tag and the
    // attribute may lie anywhere up to there.
    EXPECT_EQ(cl::simple_xml_value(u"<a><b>x v=\"1\"</b></a>", u"a/b", u"v"), u"1");
    // The first "/>" after the element bounds the search.
    EXPECT_EQ(cl::simple_xml_value(u"<a><b/><c v=\"1\"/></a>", u"a/b", u"v"), u"");
    // An unterminated value gives nothing.
    EXPECT_EQ(cl::simple_xml_value(u"<a v=\"1/>", u"a", u"v"), u"");
    // An element without a closing tag or "/>" is not found.
    EXPECT_EQ(cl::simple_xml_value(u"<a v=\"1\">", u"a", u"v"), u"");
}

TEST(simple_xml, find_element_ranges)
{
    const std::u16string_view t = u"<r><e/><e>x</e></r>";
    EXPECT_EQ(cl::simple_xml_find_element(t, u"r", {0, int32_t(t.size())}).start, 0);
    EXPECT_EQ(cl::simple_xml_find_element(t, u"r", {0, int32_t(t.size())}).length, int32_t(t.size()));
    const cl::xml_range e = cl::simple_xml_find_element(t, u"e", {0, int32_t(t.size())});
    // The closing tag of a later element wins over the earlier "/>".
    EXPECT_EQ(e.start, 3);
    EXPECT_EQ(e.length, 12);
    EXPECT_EQ(cl::simple_xml_find_element(t, u"e", {-1, 5}).start, -1);
    EXPECT_EQ(cl::simple_xml_find_element(t, u"e", {0, 3}).start, -1);
}

class published_versions : public ::testing::Test {
protected:
    void TearDown() override { cl::crash_app_info() = cl::app_info{}; }
};

TEST_F(published_versions, release_beta_and_build)
{
    struct row {
        uint32_t version, build;
        bool newer;
        int32_t kind;
    };
    const row rows[] = {
        {1309, 0, true, 0},      // an older release runs
        {1310, 3004, true, 1},   // same release, the beta has a higher build
        {1310, 3100, false, -1}, // the beta's own build
        {1310, 3200, false, -1},
        {1311, 0, false, -1},
    };
    for (const row& r : rows) {
        cl::crash_set_app_info(u"Korvalune", r.version, r.build);
        int32_t kind = -1;
        EXPECT_EQ(cl::newer_published_version(versions, kind), r.newer) << r.version << " " << r.build;
        EXPECT_EQ(kind, r.kind) << r.version << " " << r.build;
    }
    EXPECT_EQ(cl::crash_app_info().app_name, u"korvalune");
    int32_t kind = -1;
    EXPECT_FALSE(cl::newer_published_version(u"<versions></versions>", kind));
    EXPECT_FALSE(cl::newer_published_version(u"not xml at all", kind));
}

TEST_F(published_versions, fetch_is_https_and_failures_count_as_none)
{
    machine::test_root root;
    int requests = 0;
    http_test::plain_server server([&requests](const http_test::received_request&) {
        ++requests;
        return http_test::response(200, "OK", {}, "<versions><korvalune><release><x64 version=\"99.0\"/>");
    });
    const std::u16string saved = cl::maker_host_names().update_server;
    const std::string port = std::to_string(server.port());
    cl::maker_host_names().update_server = u"127.0.0.1:" + std::u16string(port.begin(), port.end());
    int32_t kind = -1;
    // No application name: no request at all.
    EXPECT_FALSE(cl::check_for_update(kind));
    cl::crash_set_app_info(u"korvalune", 1310, 3004);
    // A plain HTTP server cannot answer a TLS client: no newer version.
    EXPECT_FALSE(cl::check_for_update(kind));
    EXPECT_EQ(requests, 0);
    cl::maker_host_names().update_server = saved;
}

}  // namespace
