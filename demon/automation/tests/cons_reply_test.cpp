// cons_reply_test.cpp: the connection groups and their JSON, with the line
// scales' shares, and the usage graph written from the local web server.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/http_client/tests/loopback_server.h"
#include "demon/automation/cons_reply.h"
#include "demon/automation/tests/automation_fixture.h"

namespace {

// Widens the JSON one char at a time, which is right only for ASCII text. A byte above 127 would
// become a wrong code unit and the comparison would fail.
std::u16string json_of(std::u16string_view reply, int32_t rx_scale = 1000, int32_t tx_scale = 1000)
{
    const std::string json = demon::connections_json(demon::group_connections(reply), rx_scale, tx_scale);
    return std::u16string(json.begin(), json.end());
}

TEST(cons_reply, lines_group_by_program_protocol_and_class_as_written)
{
    struct row {
        const char* what;
        std::u16string reply;
        // A scale of 0 gives a share of 0 instead of a division: the row without scales has sums
        // of 500 and still expects 0.
        int32_t rx_scale, tx_scale;
        // Each group ends with a comma and a closing null follows, so the array is valid JSON even
        // when there are no groups.
        std::u16string json;
    };
    // The share "s" is a percentage of the line's scale. In the first row the receive sum is 300 +
    // 300 = 600, and 600 of 1000 gives 60, neither the 20 of the transmit sum nor the 80 of both.
    // "n" counts the lines after the first of a group, so two lines give 1. A sum of 1 in 1000 is
    // 0.1 percent and must still show as 1, and 20000 in 1000 is cut to 100.
    const row rows[] = {
        {"two lines of one group", u"app.exe http 100 300 normal\napp.exe http 100 300 normal\n", 1000, 1000,
         u"[\n{\"p\":\"app.exe\",\"t\":\"http\",\"s\":60,\"n\":1,\"c\":\"normal\"},\nnull]"},
        {"a starred class is a group of its own", u"app.exe http 100 300 normal\r\n  app.exe  http 50 200 normal*  ",
         1000, 1000,
         u"[\n{\"p\":\"app.exe\",\"t\":\"http\",\"s\":30,\"n\":0,\"c\":\"normal\"},\n"
         u"{\"p\":\"app.exe\",\"t\":\"http\",\"s\":20,\"n\":0,\"c\":\"normal*\"},\nnull]"},
        {"a slash in the program", u"a/b dns 0 0 high", 1000, 1000,
         u"[\n{\"p\":\"a b\",\"t\":\"dns\",\"s\":0,\"n\":0,\"c\":\"high\"},\nnull]"},
        {"other shapes and classes are skipped",
         u"Program Proto Tx Rx Class\napp.exe http 1 2 Normal\napp.exe http 1 2\napp.exe http 1 2 low x\n"
         u"app.exe http 1 2 normal**\napp.exe http 1 2 *",
         1000, 1000, u"[\nnull]"},
        {"no driver", u"", 1000, 1000, u"[\nnull]"},
        {"a receive sum of 1 rounds up", u"p t 0 1 low", 1000, 0,
         u"[\n{\"p\":\"p\",\"t\":\"t\",\"s\":1,\"n\":0,\"c\":\"low\"},\nnull]"},
        {"shares stop at 100", u"p t 0 20000 lowest", 1000, 0,
         u"[\n{\"p\":\"p\",\"t\":\"t\",\"s\":100,\"n\":0,\"c\":\"lowest\"},\nnull]"},
        {"no scales", u"p t 500 500 default", 0, 0,
         u"[\n{\"p\":\"p\",\"t\":\"t\",\"s\":0,\"n\":0,\"c\":\"default\"},\nnull]"},
        {"map order by code units", u"b t 0 0 low\na t 0 0 lower\na t 0 0 low\nab t 0 0 higher",
         0, 0,
         u"[\n{\"p\":\"a\",\"t\":\"t\",\"s\":0,\"n\":0,\"c\":\"low\"},\n"
         u"{\"p\":\"a\",\"t\":\"t\",\"s\":0,\"n\":0,\"c\":\"lower\"},\n"
         u"{\"p\":\"ab\",\"t\":\"t\",\"s\":0,\"n\":0,\"c\":\"higher\"},\n"
         u"{\"p\":\"b\",\"t\":\"t\",\"s\":0,\"n\":0,\"c\":\"low\"},\nnull]"},
    };
    for (const row& r : rows)
        EXPECT_EQ(json_of(r.reply, r.rx_scale, r.tx_scale), r.json) << r.what;

    // The JSON shows a share but not the sums behind it, so the group itself is checked: 100 + 50
    // sent, 300 + 200 received.
    const demon::connection_groups groups =
        demon::group_connections(u"app.exe http 100 300 normal\napp.exe http 50 200 normal");
    // Stops the test on a wrong count, because begin() of an empty map must not be dereferenced.
    ASSERT_EQ(groups.size(), 1u);
    const demon::connection_group& g = groups.begin()->second;
    EXPECT_EQ(g.transmit_sum, 150);
    EXPECT_EQ(g.receive_sum, 500);
    EXPECT_EQ(g.further, 1);
}

TEST(cons_reply, names_with_quotes_and_backslashes_stay_valid_json)
{
    // Quotes do not hold words together in a reply. They belong to the program and protocol names
    // and get their backslash when the JSON is written.
    EXPECT_EQ(json_of(u"say\"hi\\x.exe t\"p 0 0 low"),
              u"[\n{\"p\":\"say\\\"hi\\\\x.exe\",\"t\":\"t\\\"p\",\"s\":0,\"n\":0,\"c\":\"low\"},\nnull]");
    EXPECT_EQ(json_of(u"pr\u00F6g.exe t 0 0 low"),
              u"[\n{\"p\":\"pr\\u00F6g.exe\",\"t\":\"t\",\"s\":0,\"n\":0,\"c\":\"low\"},\nnull]");
}

using automation_test::automation;

// The steps build on each other: the trace is not cleared between them, so later counts include
// what earlier steps traced.
TEST_F(automation, the_usage_graph_file_follows_the_web_server)
{
    // The folder has to exist beforehand. The last step shows that the refresh does not make it.
    std::filesystem::create_directories(data_file(u"pub\\images"));
    const std::filesystem::path graph = data_file(u"pub\\images\\usage.bmp");
    {
        http_test::plain_server server([](const http_test::received_request&) {
            // The explicit length keeps the zero byte in the body. Without it the string would end
            // after "BM".
            return http_test::response(200, "OK", {}, std::string("BM\0\x01graph", 8));
        });
        web_port(server.port());
        demon::refresh_usage_graph(false);
        EXPECT_EQ(tray_test::read_file(graph), std::string("BM\0\x01graph", 8));
    }
    {
        http_test::plain_server server([](const http_test::received_request&) {
            return http_test::response(500, "Broken", {}, "no graph");
        });
        // The second server has a port of its own, so the setting must follow it before the
        // refresh.
        web_port(server.port());
        demon::refresh_usage_graph(true);
        // The text of an error answer must not land in the picture, and the picture of the earlier
        // success must not stay either.
        EXPECT_EQ(tray_test::read_file(graph), "");
        flush_traces();
        EXPECT_EQ(tray_test::count(trace, "Error 500 requesting usage.bmp\n"), 1u) << trace;
    }
    // The server is gone: the file is emptied, nothing traced.
    tray_test::write_file(graph, "old");
    demon::refresh_usage_graph(false);
    EXPECT_TRUE(std::filesystem::exists(graph));
    EXPECT_EQ(tray_test::read_file(graph), "");
    flush_traces();
    // Still the one line of the 500 answer. A new message about the failed connection would make
    // it 2.
    EXPECT_EQ(tray_test::count(trace, "requesting usage.bmp"), 1u) << trace;
    // Without its folder the file cannot be made.
    std::filesystem::remove_all(data_file(u"pub"));
    demon::refresh_usage_graph(false);
    flush_traces();
    EXPECT_EQ(tray_test::count(trace, "Unable to create usage.bmp\n"), 1u) << trace;
}

}  // namespace
