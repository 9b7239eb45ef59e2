// news_test.cpp: the news item shown once per date (not at the first
// check), dates without a page, the switch of the whole check, and the two
// information pages.
#include "demon/update/news.h"

#include "demon/update/tests/update_fixture.h"
#include "demon/update/update_check.h"
#include "demon/update/version_node.h"

namespace {

using update_test::utf8;

// Runs the news step on small versions documents and checks last_date, the messages and the opened
// pages that the fixture records. The helper wraps the given element in a fresh document and calls
// the step directly, while the switch test goes through the update service and a served document.
// The ini keeps its state from one check to the next within a test, so the order of the calls
// matters.
struct news : update_test::update_fixture {
    void check(const std::string& inside)
    {
        cl::xml_doc doc;
        ASSERT_TRUE(doc.load_xml("<versions><korvalune>" + inside + "</korvalune></versions>", false));
        demon::check_news(env, demon::product_node(doc));
    }
};

TEST_F(news, an_item_is_shown_once_per_date_but_not_at_the_first_check)
{
    const std::string item = "<news date=\"2026-12-01\" url=\"https://example.invalid/n?id=4\"/>";
    check(item);
    EXPECT_EQ(utf8(user(u"last_date")), ".");
    EXPECT_TRUE(messages.empty());
    check(item);
    EXPECT_EQ(utf8(user(u"last_date")), "2026-12-01");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(utf8(messages[0].first), "https://example.invalid/n?id=4&chkfn=1");
    EXPECT_EQ(messages[0].second, u"");
    check(item);
    EXPECT_EQ(messages.size(), 1u) << "the same date again";
    check("<news date=\"2025-01-01\" url=\"https://example.invalid/old\"/>");
    EXPECT_EQ(messages.size(), 2u) << "another date, also an older one";
    check("<news date=\"2025-01-02\"/>");
    EXPECT_EQ(utf8(user(u"last_date")), "2025-01-02");
    EXPECT_EQ(messages.size(), 2u) << "a date without a page";
    // Neither an item without a date nor a product without news may touch the stored date, which
    // the last expectation confirms.
    check("<news url=\"https://example.invalid/x\"/>");
    check("");
    EXPECT_EQ(messages.size(), 2u);
    EXPECT_EQ(utf8(user(u"last_date")), "2025-01-02");
}

TEST_F(news, the_switch_keeps_the_check_and_last_date_untouched)
{
    serve_versions("<news date=\"d1\" url=\"u\"/>");
    set_user(u"check_for_news", u"0");
    demon::update_service s(env);
    s.update_check_timer(true);
    // Has to come before the expectation: a check still under way could write last_date after the
    // look at it.
    s.wait_checks();
    EXPECT_FALSE(user_has(u"last_date"));
    set_user(u"check_for_news", u"1");
    s.update_check_timer(true);
    s.wait_checks();
    // The "." shows that the check ran this time; it is the first to see the item, so the date
    // itself is not stored yet.
    EXPECT_EQ(utf8(user(u"last_date")), ".");
}

TEST_F(news, the_information_pages_open_in_the_browser_or_the_web_window)
{
    EXPECT_EQ(utf8(demon::analyzer_address(env)), "http://localhost:1487/korvalune/analyzer.htm");
    demon::open_analyzer(env);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(utf8(pages[0]), "http://localhost:1487/korvalune/analyzer.htm");
    global_ini.put_string(u"All", u"server_port", u"8080", true);
    web_window_available = true;
    demon::open_analyzer(env);
    ASSERT_EQ(web_window_pages.size(), 1u);
    EXPECT_EQ(utf8(web_window_pages[0]), "http://localhost:8080/korvalune/analyzer.htm");
    // Still one page: the web window took the address, so the browser fallback was not used.
    EXPECT_EQ(pages.size(), 1u);
    demon::open_traffic_shaping_info(env);
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(utf8(pages[1]), "<traffic_shaping_htm>");
}

}  // namespace
