// user_messages_test.cpp: received texts split into their tokens, delivered
// at once (browser or shell) or queued behind a refreshed indicator, the
// counts per kind, the decision written to global.ini, and the program's
// own messages.
#include <gtest/gtest.h>

#include "common/strutil/edit.h"
#include "common/time/tick.h"
#include "demon/browser/browser.h"
#include "demon/messages/tests/user_message_fixture.h"
#include "platform/com/task_scheduler.h"

namespace {

using message_test::tray_user_messages;
using tray_test::count;

// The rows go straight to split_message_tokens. Quotes with nothing between them give an empty
// token, so the tokens after them keep their places, while a text of blanks gives none.
TEST(message_tokens, blanks_and_quotes_split_the_text)
{
    struct row {
        std::u16string text;
        std::vector<std::u16string> tokens;
    } rows[] = {
        {u"", {}},
        {u" \t ", {}},
        {u"0 http://a/b", {u"0", u"http://a/b"}},
        {u"  1\tx.exe  \r\n", {u"1", u"x.exe"}},
        {u"1 \" a  b \" c", {u"1", u"a  b", u"c"}},
        {u"1 \"\" c", {u"1", u"", u"c"}},
        {u"1 \"open", {u"1", u"open"}},
        {u"1 \"", {u"1"}},
        {u"\"a\"b", {u"a", u"b"}},
    };
    // In "1 \"" the quote is the last character, so start and end both equal the length 3 and the
    // scan stops without a second token. In "\"a\"b" the scan resumes right after the closing
    // quote, so b is a token without a blank before it.
    for (const row& r : rows) {
        std::vector<std::u16string> got;
        // The tokens are views into r.text; they are copied into strings so that they compare with
        // the expected list.
        for (std::u16string_view t : demon::split_message_tokens(r.text)) got.emplace_back(t);
        EXPECT_EQ(got, r.tokens) << std::string(r.text.begin(), r.text.end());
    }
}

// Texts from other programs are anything: every token is a view into the
// text without blanks at its ends, and long texts split in one pass.
TEST(message_tokens, random_and_oversize_texts_split_safely)
{
    // 0xD800 is half of a surrogate pair and its partner is not in the list, so a text that
    // contains it is not valid UTF-16. The splitter has to pass it through like any other
    // character.
    const char16_t alphabet[] = {u' ', u'"', u'\t', u'a', u'0', u'-', u'\r', 0xD800, u'\\'};
    // A fixed seed gives the same texts on each run, so a failure can be repeated.
    uint32_t seed = 12345;
    for (int round = 0; round < 2000; ++round) {
        std::u16string text;
        // Lengths run from 0 to 96 and start over, so empty and very short texts come up again and
        // again.
        const size_t length = round % 97;
        for (size_t i = 0; i < length; ++i) {
            // The product wraps in 32 bits by design. The character is picked from the upper bits
            // because the low bits of such a generator repeat after a short period.
            seed = seed * 1103515245 + 12345;
            text += alphabet[(seed >> 16) % std::size(alphabet)];
        }
        for (std::u16string_view t : demon::split_message_tokens(text)) {
            // Empty tokens are checked here too: their position must also lie in the text, at most
            // at its end. A failure stops the test before front() and back() could read outside
            // the text.
            ASSERT_GE(t.data(), text.data());
            ASSERT_LE(t.data() + t.size(), text.data() + text.size());
            if (!t.empty()) {
                EXPECT_FALSE(cl::is_blank(t.front()));
                EXPECT_FALSE(cl::is_blank(t.back()));
            }
        }
    }
    // The quote at 10 has no partner, so the token spans 11 to the end, and trimming walks over
    // about a million blanks to reach the x. A splitter that scanned the rest again for each blank
    // would take very long here.
    std::u16string huge(1 << 20, u' ');
    huge[10] = u'"';
    huge.back() = u'x';
    const std::vector<std::u16string_view> tokens = demon::split_message_tokens(huge);
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0], u"x");
}

TEST_F(tray_user_messages, received_texts_open_at_once_without_an_indicator)
{
    demon::handle_add_msg(u"0");   // one token: nothing
    demon::handle_add_msg(u"0 http://a/b");
    demon::handle_add_msg(u"0 https://a/b");
    demon::handle_add_msg(u"0 HTTP://a/b");
    // Trimming drops the blanks next to the quotes but keeps the two between -x and y. The last
    // token, 0, replaces the default show value 1.
    demon::handle_add_msg(u"3 C:\\p.exe \" -x  y \" C:\\w 0");
    flush_traces();
    // The first count rules out an "open url" line for any other address; the second checks the
    // address itself.
    EXPECT_EQ(count(trace, "open url"), 1u) << trace;
    EXPECT_EQ(count(trace, "open url \"http://a/b\"\n"), 1u) << trace;
    EXPECT_EQ(shell_log(),
              "verb open file http://a/b parameters  directory  show 1 answer 0\n"
              "verb open file https://a/b parameters  directory  show 1 answer 0\n"
              "verb open file HTTP://a/b parameters  directory  show 1 answer 0\n"
              "verb open file C:\\p.exe parameters -x  y directory C:\\w show 0 answer 0\n");
    EXPECT_EQ(queued(), 0u);
    EXPECT_EQ(global_value(u"last_add_msg"), "0");
}

// The browser's task carries the new-window argument of a known browser;
// the browser does not start here, so open_browser waits its time out.
TEST_F(tray_user_messages, a_received_address_opens_a_new_browser_window)
{
    set_default_browser(u"\"C:\\Missing\\Chrome.exe\" -- %1");
    demon::handle_add_msg(u"0 http://a/b");
    // The task objects need COM on this thread. The inner block ends their lives before
    // co_uninitialize runs.
    com::co_initialize_ex(nullptr, com::coinit_apartmentthreaded);
    {
        com::task_service service;
        com::task_folder folder;
        com::task_definition d;
        ASSERT_TRUE(com::succeeded(service.connect()));
        ASSERT_TRUE(com::succeeded(service.get_folder(u"\\Tumo\\Registration Tasks", folder)));
        ASSERT_TRUE(com::succeeded(folder.get_task(demon::browser_task_name, d)));
        // The size must be known to be 1 before the next line indexes the list.
        ASSERT_EQ(d.actions.size(), 1u);
        EXPECT_EQ(d.actions[0].arguments, u"--new-window \"http://a/b\"");
    }
    com::co_uninitialize();
}

// Five texts wait, but three are counted: kinds 8 and -1 are queued without a slot of their own.
TEST_F(tray_user_messages, a_refreshed_indicator_queues_and_counts_by_kind)
{
    // This must come before the texts: messages_go_direct compares the tick at the moment each
    // text arrives.
    demon::set_indicator_seen_tick(cl::tick_count());
    // "0x3" reads as 0: kinds are decimal.
    for (const char16_t* text : {u"2 C:\\a.txt p d 3", u"8 C:\\b.txt", u"-1 C:\\c.txt", u"+2 http://h/",
                                 u"0x3 http://h/"})
        demon::handle_add_msg(text);
    EXPECT_EQ(shell_log(), "");
    ASSERT_EQ(queued(), 5u);
    const demon::user_message m = front();
    EXPECT_EQ(m.text, u"C:\\a.txt");
    EXPECT_EQ(m.parameters, u"p");
    EXPECT_EQ(m.directory, u"d");
    EXPECT_EQ(m.kind, 2);
    EXPECT_EQ(m.show, 3);
    // A window that lets clicks through does not refresh the indicator.
    const uint32_t seen = demon::indicator_seen_tick();
    EXPECT_EQ(demon::message_skin_variable(0, true), 1);
    EXPECT_EQ(demon::indicator_seen_tick(), seen);
    // Index i stands for kind i - 1. Index 1 counts the "0x3" text as kind 0, and index 3 counts
    // both "2" and "+2" as kind 2. Index 0 is msg_avail.
    const int32_t expected[9] = {1, 1, 0, 2, 0, 0, 0, 0, 0};
    // The loop starts at 1 because reading index 0 with false would refresh the indicator.
    for (int32_t i = 1; i < 9; ++i) EXPECT_EQ(demon::message_skin_variable(i, false), expected[i]) << i;
    EXPECT_EQ(global_value(u"last_add_msg"), "1");

    // Without the branding's letter every message opens at once.
    demon::branding().oem_show_letter = false;
    demon::handle_add_msg(u"2 C:\\d.txt");
    // Direct delivery does not drain the queue: the five earlier messages still wait.
    EXPECT_EQ(queued(), 5u);
    EXPECT_EQ(shell_log(), "verb open file C:\\d.txt parameters  directory  show 1 answer 0\n");
    EXPECT_EQ(global_value(u"last_add_msg"), "0");
}

// Index 0 marks the indicator as seen even though nothing waits, so a visible indicator already
// holds back the first message that arrives.
TEST_F(tray_user_messages, an_empty_queue_gives_zero_variables)
{
    for (int32_t i = 0; i < 9; ++i) EXPECT_EQ(demon::message_skin_variable(i, false), 0) << i;
    EXPECT_NE(demon::indicator_seen_tick(), 0u);   // msg_avail refreshed by a clickable window
}

TEST_F(tray_user_messages, the_decision_is_written_once_per_change)
{
    demon::tray_state& t = demon::tray();
    EXPECT_TRUE(demon::messages_go_direct());
    EXPECT_EQ(global_value(u"last_add_msg"), "0");
    t.global_ini.delete_key(u"All", u"last_add_msg");
    EXPECT_TRUE(demon::messages_go_direct());
    EXPECT_EQ(global_value(u"last_add_msg"), "<none>");
    demon::set_indicator_seen_tick(cl::tick_count());
    EXPECT_FALSE(demon::messages_go_direct());
    EXPECT_EQ(global_value(u"last_add_msg"), "1");
    t.global_ini.delete_key(u"All", u"last_add_msg");
    EXPECT_FALSE(demon::messages_go_direct());
    EXPECT_EQ(global_value(u"last_add_msg"), "<none>");
    // An indicator last refreshed more than 5 s ago no longer holds them.
    demon::set_indicator_seen_tick(cl::tick_count() - demon::indicator_hold_ms - 1000);
    // The age is now at least 6000 ms against a hold of 5000, so the decision turns from 1 to 0
    // and is written again.
    EXPECT_TRUE(demon::messages_go_direct());
    EXPECT_EQ(global_value(u"last_add_msg"), "0");
}

TEST_F(tray_user_messages, the_programs_own_messages_open_their_link_or_wait)
{
    demon::show_user_message(u"http://m/", u"");   // direct without a link: dropped
    demon::show_user_message(u"http://m/", u"http://l/");
    flush_traces();
    EXPECT_EQ(count(trace, "open url"), 1u) << trace;
    EXPECT_EQ(count(trace, "open url \"http://l/\"\n"), 1u) << trace;
    // The direct way returns before msg_in_cnt is touched.
    EXPECT_EQ(global_value(u"msg_in_cnt"), "<none>");

    demon::set_indicator_seen_tick(cl::tick_count());
    demon::show_user_message(u"http://m/", u"http://l/");
    demon::show_user_message(u"http://n/", u"");
    EXPECT_EQ(global_value(u"msg_in_cnt"), "2");
    ASSERT_EQ(queued(), 2u);
    const demon::user_message m = front();
    // The queued entry carries the message address, not the link; kind and show keep their
    // defaults 0 and 1.
    EXPECT_EQ(m.text, u"http://m/");
    EXPECT_EQ(m.kind, 0);
    EXPECT_EQ(m.show, 1);
    EXPECT_TRUE(m.parameters.empty() && m.directory.empty());
    // Index 1 is the count of kind 0, the kind of both messages.
    EXPECT_EQ(demon::message_skin_variable(1, false), 2);
    flush_traces();
    // The count is still the one from the direct part, so queuing opened neither link.
    EXPECT_EQ(count(trace, "open url"), 1u) << trace;
}

}  // namespace
