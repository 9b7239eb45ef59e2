// connection_lists_test.cpp: the protocol class names, the driver's
// connection list as ping destinations, and its splitters.
#include <gtest/gtest.h>

#include "dll/web/driver_cons_json.h"
#include "dll/web/protocol_class_table.h"
#include "dll/web/tests/web_fixture.h"

using namespace web_test;

// These tests cover the table that maps protocol class names to ids, and the path from the
// driver's plain-text connection list to the JSON served as ping destinations. Splitters cut the
// reply into lines and words, and each line of exactly five words becomes one object. The last
// test runs that path through the server, with a scripted driver in place of the real one.
TEST(protocol_class_table, names_by_id_and_ids_by_name_in_any_case)
{
    const auto& t = web::protocol_classes();
    struct row { std::string name; int id; };   // -1: not found
    const row rows[] = {
        {"HTTP_C", 2}, {"http_c", 2}, {"hTtP_c", 2}, {"Unknown", 0}, {"UNKNOWN", 0}, {"Unknown_Bulk", 1},
        {"E2K", 29}, {"DIRECTCONNECT", -1}, {"QUIC_S", 59}, {"HTTP", -1}, {"", -1},
    };
    for (const row& r : rows) {
        const auto id = t.id(r.name);
        // A missing name becomes -1, because id 0 is a valid answer: it belongs to "Unknown".
        EXPECT_EQ(id ? int(*id) : -1, r.id) << r.name;
    }
    EXPECT_EQ(t.name(44), "SSL_C_Bulk");
    EXPECT_EQ(t.name(0), "Unknown");
    EXPECT_EQ(t.name(60), "");
    EXPECT_EQ(t.name(200), "");
}

TEST(driver_cons_json, splitters_trim_and_drop_empty_pieces)
{
    std::vector<std::u16string_view> words;
    web::split_words(u"  a\tb  \tc\t  d ", words);
    // Only spaces separate words, so the tab inside "a\tb" stays, while the tabs around "c" are
    // trimmed away.
    EXPECT_EQ(words, (std::vector<std::u16string_view>{u"a\tb", u"c", u"d"}));
    std::vector<std::u16string_view> lines;
    web::split_lines(u"\n\r\n x y \r\n\n\tz\n", lines);
    EXPECT_EQ(lines, (std::vector<std::u16string_view>{u"x y", u"z"}));
}

TEST(driver_cons_json, five_word_lines_become_objects)
{
    const std::u16string reply =
        u"prot remote program rx tx\n"   // a header of five words is taken as a line too
        u"HTTP_C 10.0.0.1:80 app.exe 100 200\n"
        u"\tSSL_C  [2001:db8::1]:443 b.exe 1 2 \n"
        u"DNS_C host c.exe 3 4\n"
        u"X :53 d.exe 5 6\n"
        u"short line of four\n"
        u"a line of six words here\n"
        u"Q \"x\\y\" e.exe 7 8\n";
    // The remote address loses its port and its IPv6 brackets: "[2001:db8::1]:443" gives
    // "2001:db8::1", ":53" gives an empty text and "host" stays whole. The lines of four and six
    // words are dropped, and quotes and backslashes are escaped.
    EXPECT_EQ(web::cons_reply_json(reply),
              "[{\"t\":\"prot\",\"d\":\"remote\",\"p\":\"program\",\"rx\":\"rx\",\"tx\":\"tx\"},"
              "{\"t\":\"HTTP_C\",\"d\":\"10.0.0.1\",\"p\":\"app.exe\",\"rx\":\"100\",\"tx\":\"200\"},"
              "{\"t\":\"SSL_C\",\"d\":\"2001:db8::1\",\"p\":\"b.exe\",\"rx\":\"1\",\"tx\":\"2\"},"
              "{\"t\":\"DNS_C\",\"d\":\"host\",\"p\":\"c.exe\",\"rx\":\"3\",\"tx\":\"4\"},"
              "{\"t\":\"X\",\"d\":\"\",\"p\":\"d.exe\",\"rx\":\"5\",\"tx\":\"6\"},"
              "{\"t\":\"Q\",\"d\":\"\\\"x\\\\y\\\"\",\"p\":\"e.exe\",\"rx\":\"7\",\"tx\":\"8\"}]");
    EXPECT_EQ(web::cons_reply_json(u"no connection lines\n"), "[]");
}

namespace {

class ping_dests : public web_fixture {};

}  // namespace

TEST_F(ping_dests, come_from_the_drivers_list)
{
    auto& drv = driver();
    drv.on_text = [](std::u16string_view c) {
        // The list is given for this exact command only, so the body expected below also proves
        // which command was sent.
        return drvcall_test::text_answer(c == u"@cons -show:pgoRT -raw" ? u"TCP 1.2.3.4:80 a.exe 1 2\n" : u"?");
    };
    start_server();
    const reply r = get("/stats/ping_dests");
    EXPECT_EQ(r.body, "[{\"t\":\"TCP\",\"d\":\"1.2.3.4\",\"p\":\"a.exe\",\"rx\":\"1\",\"tx\":\"2\"}]");
    EXPECT_EQ(r.header("Content-Type"), "text/javascript");
    // Only "1" selects the system's table; "true" asks the driver.
    EXPECT_EQ(get("/stats/ping_dests?tcpview=true").body, r.body);
    // Two requests led to two commands, so the second was not answered from the first one's reply.
    EXPECT_EQ(drv.commands().size(), 2u);
}
