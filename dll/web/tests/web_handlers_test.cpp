// web_handlers_test.cpp: the command relay and the ini access through HTTP.
#include <gtest/gtest.h>

#include "dll/web/tests/web_fixture.h"

using namespace web_test;

namespace {

// Drives the server with HTTP requests and checks how a query becomes a driver command and how ini
// commands act on the files. The relay tests put a scripted driver behind the server or leave it
// out, and compare the reply with what the driver received. The ini test sends one table of
// requests in order, since later rows read what earlier ones wrote.
class web_handlers : public web_fixture {};

}  // namespace

TEST_F(web_handlers, kez_relays_the_first_query_name_as_the_command)
{
    auto& drv = driver();
    drv.on_text = [](std::u16string_view c) { return drvcall_test::text_answer(u"reply \u00e9 " + std::u16string(c)); };
    start_server();
    EXPECT_EQ(get("/kez?a&b").body, "reply \xc3\xa9 a");
    // The query is split at & before decoding, so %3D and %26 stay part of the name.
    EXPECT_EQ(get("/kez?echo+hi%3Dthere%26x").body, "reply \xc3\xa9 echo hi=there&x");
    EXPECT_EQ(get("/kez").status, 404);
    EXPECT_EQ(drv.commands(), (std::vector<std::u16string>{u"a", u"echo hi=there&x"}));
}

TEST_F(web_handlers, kez_without_a_driver_answers_unable_to_open_driver)
{
    start_server();
    const reply r = get("/kez?ver");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "Unable to open driver");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=\"utf-8\"");
}

TEST_F(web_handlers, ini_commands_read_and_write_the_four_files)
{
    start_server();
    // The note and the line without = must not show up in the section's JSON; q carries a quote
    // and a backslash to test escaping.
    write_file("settings.ini", "[S]\n; note\nq=a\"b\\c\nplain line\nk2=v2\n");
    struct row { std::string query; long status; std::string body; };
    // An unknown f or cmd, or a missing argument the command needs, gives 404, but an absent key
    // reads as 200 with an empty body, as the get after the del shows.
    const row rows[] = {
        {"f=global&cmd=get&s=All&k=server_port", 200, std::to_string(port)},
        {"f=global&cmd=get&s=All", 404, "Not Found"},
        {"f=x&cmd=flush", 404, "Not Found"},
        {"f=g&cmd=flush", 200, "ok"},
        {"f=g&cmd=get&k=server_port", 404, "Not Found"},
        {"f=g&cmd=nothing&s=All", 404, "Not Found"},
        {"cmd=get&s=All&k=a", 404, "Not Found"},
        {"f=user&cmd=set&s=Sec&k=name&v=%C3%A9t%C3%A9", 200, "ok"},
        {"f=u&cmd=get&s=Sec&k=name", 200, "\xc3\xa9t\xc3\xa9"},
        {"f=u&cmd=del&s=Sec&k=name", 200, "ok"},
        {"f=u&cmd=del&s=Sec", 404, "Not Found"},
        {"f=u&cmd=get&s=Sec&k=name", 200, ""},
        {"f=data&cmd=set&s=D&k=a&v=1", 200, "ok"},
        {"f=data&cmd=set&s=D&k=b&v=x%22y", 200, "ok"},
        {"f=d&cmd=query_section&s=D", 200, "{\"k\":[\"a\",\"b\"],\"v\":[\"1\",\"x\\\"y\"]}"},
        {"f=s&cmd=query_section&s=Missing", 200, "{\"k\":[],\"v\":[]}"},
        {"f=s&cmd=query_section&s=S", 200, "{\"k\":[\"q\",\"k2\"],\"v\":[\"a\\\"b\\\\c\",\"v2\"]}"},
        {"f=d&cmd=flush", 200, "ok"},
    };
    for (const row& r : rows) {
        const reply got = get("/ini?" + r.query);
        EXPECT_EQ(got.status, r.status) << r.query;
        EXPECT_EQ(got.body, r.body) << r.query;
    }
    EXPECT_NE(read_file("data.ini").find("b=x\"y"), std::string::npos) << read_file("data.ini");
}
