// hang_up_page_test.cpp: the hang-up page on the headless sheet, driven by
// script, with a moved clock and an in-process remote-access library over a
// list of test connections: the page passed over, the online and offline
// views as connections come and go, the hang-up button, Back from a later
// page, the page as the first one; and the hang-up of the work threads with
// its wait for each connection to close.
#include "installer/wizard/hang_up_page.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#include "common/dll/dll_cache.h"
#include "common/net/tests/fake_rasapi.h"
#include "common/trace/string_trace.h"
#include "common/trace/tracer.h"
#include "demon/system/ras_calls.h"
#include "installer/main/install_settings.h"
#include "installer/wizard/wizard_sheet.h"
#include "platform/gui/dialog.h"
#include "platform/gui/prop_sheet.h"
#include "platform/gui/wizard_driver.h"
#include "platform/machine/test_root.h"
#include "platform/nt/clock.h"
#include "platform/win32/module/virtual_library.h"

namespace {

using gui::wizard_action;

// The test's remote-access library, made present for one test.
using fake_ras = ras_test::fake_rasapi;
using ras_library = ras_test::fake_rasapi;

// Drives the hang-up page and the work threads' hang-up against a fake remote-access library whose
// connections are plain list entries. The page tests put entries into fake_ras::up, run a script
// over a small wizard and compare snapshots and trace lines. Time stands still until a test
// advances the fake clock, so a dropped or new connection is noticed after such a step, and the
// script then waits for the trace line before it looks. The second fixture, hang_up_calls, runs
// the hang-up without any page and can move the clock while it waits.
fake_ras::connection online(std::u16string name, uintptr_t handle)
{
    return {std::move(name), handle};
}

// A page of the test that only sets the current page number on activation.
struct numbered_page {
    setup::wizard_data* data;
    int32_t number;
};
intptr_t dp_numbered(gui::hwnd page, uint32_t message, gui::wparam, gui::lparam l)
{
    // The sheet passes the page description with this first message; its param, a numbered_page,
    // is kept in the window because later messages do not carry it.
    if (message == gui::wm_initdialog) {
        gui::set_window_long_ptr_w(page, gui::dwlp_user, reinterpret_cast<const gui::prop_sheet_page_w*>(l)->param);
        return 1;
    }
    if (message == gui::wm_notify && reinterpret_cast<const gui::nmhdr*>(l)->code == gui::psn_setactive) {
        auto* n = reinterpret_cast<numbered_page*>(gui::get_window_long_ptr_w(page, gui::dwlp_user));
        n->data->current_page = n->number;
        // Result 0 accepts the activation; the return of 1 tells the dialog manager that the
        // message was handled and its result is set.
        gui::set_window_long_ptr_w(page, gui::dwlp_msgresult, 0);
        return 1;
    }
    return 0;
}

class hang_up_page : public ::testing::Test {
protected:
    hang_up_page()
    {
        saved = setup::settings();
        cl::tracer_add(&cl::msg_tracer, &sink);
        data.wizard = &wizard;
    }
    ~hang_up_page() override
    {
        cl::tracer_remove(&cl::msg_tracer, &sink);
        setup::settings() = saved;
    }
    // The install wizard's order: the directory page (5), the hang-up
    // page, a later page (9), the finish page.
    void build_install_wizard()
    {
        // Snapshots count pages by position: directory 0, hang-up 1, later 2, finish 3. These
        // differ from the numbers 5, 7 and 9 that the pages write to current_page.
        add_numbered(directory);
        ASSERT_TRUE(setup::setup_hang_up_page(wizard, u"Setup", data, page_template));
        add_numbered(later);
        add_finish();
    }
    void add_numbered(numbered_page& n)
    {
        // A deque leaves the templates already added in place when it grows, so references to them
        // stay good.
        auto& t = numbered_templates.emplace_back();
        t.init();
        t.set_size(setup::interior_cx, setup::interior_cy);
        t.add_static(setup::style_text, 22, 1, 273, 10, 900, u"page");
        // The page is given the address of n, so n must live until the run ends; the two passed in
        // are fixture members.
        ASSERT_TRUE(wizard.add_interior_page(t, dp_numbered, reinterpret_cast<gui::lparam>(&n), u"H", u"S"));
    }
    void add_finish()
    {
        ASSERT_TRUE(wizard.add_finish_page(u"Done", nullptr, nullptr, u"F", u"S", nullptr, u"R", nullptr, nullptr,
                                           nullptr, nullptr, nullptr));
    }
    int run(std::vector<wizard_action> script)
    {
        // Snapshots are taken ahead of page actions such as a press or a look; call and wait steps
        // add none. Hence in the script Next, call, wait, look, steps[1] already shows what the
        // call brought about.
        gui::wizard_driver_start(std::move(script), {});
        const int result = wizard.run();
        transcript = gui::wizard_driver_finish();
        // Fails the test when a wait step gave up, as the snapshots after it would show a state
        // reached too early.
        EXPECT_FALSE(transcript.wait_failed);
        return result;
    }
    // A step that changes nothing (no control of that id), so that the
    // transcript shows the page.
    static wizard_action look() { return wizard_action::tick(999); }
    wizard_action advance(int64_t ms)
    {
        // Runs as a step of the script, so the clock moves while the wizard is up and a page's
        // timer can fall due.
        return wizard_action::call([this, ms] { clock.advance_ms(ms); });
    }
    wizard_action traced(std::string line, size_t times = 1)
    {
        // Counts the line in the whole trace of the test, earlier occurrences included, so waiting
        // for a second one needs times = 2.
        return wizard_action::wait_until([this, line, times] {
            size_t n = 0;
            for (size_t at = trace.find(line); at != std::string::npos; at = trace.find(line, at + 1)) ++n;
            return n >= times;
        });
    }
    static void expect_online(const gui::page_snapshot& s, const std::u16string& name)
    {
        EXPECT_TRUE(s.control(770)->visible);
        EXPECT_FALSE(s.control(771)->visible);
        EXPECT_TRUE(s.control(768)->enabled);
        EXPECT_EQ(s.control(768)->text, u"\u25CF " + name);
        EXPECT_TRUE(s.control(769)->enabled);
        EXPECT_TRUE(s.control(772)->visible);
        // Next stays off while a connection is up, which holds the user on the page;
        // expect_offline() checks the reverse.
        EXPECT_FALSE(s.next);
        EXPECT_TRUE(s.cancel);
    }
    static void expect_offline(const gui::page_snapshot& s)
    {
        EXPECT_FALSE(s.control(770)->visible);
        EXPECT_TRUE(s.control(771)->visible);
        EXPECT_FALSE(s.control(768)->enabled);
        EXPECT_FALSE(s.control(769)->enabled);
        EXPECT_FALSE(s.control(772)->visible);
        EXPECT_TRUE(s.next);
    }

    machine::test_root root;
    nt::fake_clock clock;
    ras_library ras;
    setup::install_settings saved;
    std::string trace;
    cl::string_trace sink{&trace};
    setup::wizard_sheet wizard{u"Setup", nullptr, nullptr};
    setup::wizard_data data;
    numbered_page directory{&data, 5}, later{&data, 9};
    cl::proppage_template page_template;
    std::deque<cl::proppage_template> numbered_templates;
    gui::wizard_transcript transcript;
};

TEST_F(hang_up_page, without_a_connection_it_passes_itself_over_both_ways)
{
    build_install_wizard();
    EXPECT_EQ(run({wizard_action::press(gui::id_next), advance(1000), look(), wizard_action::press(gui::id_back),
                   look(), wizard_action::press(gui::id_cancel)}),
              0);
    ASSERT_GE(transcript.steps.size(), 5u);
    EXPECT_EQ(transcript.steps[1].page, 2) << "Next went on past the page";
    EXPECT_EQ(transcript.steps[3].page, 0) << "Back went on past the page";
    // The one listing happens on the way forward. After Back the page is entered with current_page
    // at 9, set by the later page, and does not list again; the extra 1000 ms bring no listing
    // either.
    EXPECT_EQ(fake_ras::enumerations, 1) << "no timer; no listing on the way back";
    EXPECT_EQ(data.current_page, 5);
    EXPECT_TRUE(trace.empty());
}

TEST_F(hang_up_page, the_views_follow_the_connection_as_it_drops_and_comes_back)
{
    fake_ras::up = {online(u"Office", 11)};
    build_install_wizard();
    // A drop or a return is followed by 250 ms, enough for the page's next check, and by a wait
    // for its trace line, so that the look after it sees the new view.
    EXPECT_EQ(run({wizard_action::press(gui::id_next), look(), wizard_action::call([this] {
                       fake_ras::up.clear();
                       clock.advance_ms(250);
                   }),
                   traced("Connection no longer active.\n"), look(), wizard_action::call([this] {
                       fake_ras::up = {online(u"Home", 12)};
                       clock.advance_ms(250);
                   }),
                   traced("Found active online connection", 2), look(), wizard_action::press(gui::id_cancel)}),
              0);
    ASSERT_GE(transcript.steps.size(), 5u);
    const gui::page_snapshot& first = transcript.steps[1];
    EXPECT_EQ(first.page, 1);
    expect_online(first, u"Office");
    EXPECT_TRUE(first.back);
    EXPECT_TRUE(first.control(773)->visible) << "the install wizard's line";
    EXPECT_EQ(data.current_page, 7);
    expect_offline(transcript.steps[2]);
    EXPECT_TRUE(transcript.steps[2].back);
    expect_online(transcript.steps[3], u"Home");
    EXPECT_EQ(trace,
              "Found active online connection Office.\nConnection no longer active.\n"
              "Found active online connection Home.\n");
}

TEST_F(hang_up_page, a_failed_hang_up_leaves_the_second_connection_and_the_online_view)
{
    fake_ras::up = {online(u"First", 21), online(u"Second", 22)};
    // The first failure ends the button's work: Second is not tried, both connections stay up and
    // the view remains online. First still appears in hung_up, which records the attempt.
    fake_ras::up[0].hang_up_error = 668;
    build_install_wizard();
    EXPECT_EQ(run({wizard_action::press(gui::id_next), wizard_action::tick(setup::id_hangup_button), look(),
                   wizard_action::press(gui::id_cancel)}),
              0);
    ASSERT_GE(transcript.steps.size(), 4u);
    expect_online(transcript.steps[1], u"First");
    expect_online(transcript.steps[2], u"First");
    EXPECT_EQ(fake_ras::hung_up, std::vector<std::u16string>{u"First"});
    EXPECT_EQ(fake_ras::up.size(), 2u);
    EXPECT_EQ(trace,
              "Found active online connection First.\nHanging up RAS connection First.\n"
              "RAS error 668 on hang up.\n");
}

TEST_F(hang_up_page, the_button_hangs_up_every_connection_and_next_becomes_available)
{
    fake_ras::up = {online(u"First", 21), online(u"Second", 22)};
    build_install_wizard();
    EXPECT_EQ(run({wizard_action::press(gui::id_next), wizard_action::tick(setup::id_hangup_button), look(),
                   advance(250), traced("Connection no longer active.\n"), wizard_action::press(gui::id_next),
                   look(), wizard_action::press(gui::id_cancel)}),
              0);
    ASSERT_GE(transcript.steps.size(), 6u);
    // This snapshot precedes the step of the clock, so the button itself has switched the view;
    // the script then waits for the trace line before it presses Next.
    expect_offline(transcript.steps[2]);
    EXPECT_EQ(transcript.steps[3].page, 1);
    EXPECT_EQ(transcript.steps[4].page, 2);
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(fake_ras::hung_up, (std::vector<std::u16string>{u"First", u"Second"}));
    EXPECT_EQ(trace,
              "Found active online connection First.\nHanging up RAS connection First.\n"
              "Hanging up RAS connection Second.\nConnection no longer active.\n");
}

TEST_F(hang_up_page, as_the_uninstall_wizards_first_page_it_shows_no_back)
{
    // With the welcome page skipped there is no page before this one, so Back must be off in both
    // views.
    setup::settings().skip_uninst_welcome = true;
    data.type = 1;
    data.current_page = 3;   // the uninstall wizard lists whatever the number
    fake_ras::up = {online(u"Office", 11)};
    ASSERT_TRUE(setup::setup_hang_up_page(wizard, u"Setup", data, page_template));
    add_finish();
    EXPECT_EQ(run({look(), wizard_action::call([this] {
                       fake_ras::up.clear();
                       clock.advance_ms(250);
                   }),
                   traced("Connection no longer active.\n"), look(), wizard_action::press(gui::id_next), look(),
                   wizard_action::press(gui::id_cancel)}),
              0);
    ASSERT_GE(transcript.steps.size(), 5u);
    const gui::page_snapshot& online_view = transcript.steps[0];
    expect_online(online_view, u"Office");
    EXPECT_FALSE(online_view.back);
    EXPECT_FALSE(online_view.control(773)->visible);
    const gui::page_snapshot& offline_view = transcript.steps[1];
    expect_offline(offline_view);
    EXPECT_FALSE(offline_view.back);
    EXPECT_EQ(transcript.steps[3].page, 1);
}

// The work threads' hang-up, with a clock that moves while it waits.
struct hang_up_calls : ::testing::Test {
    // No fake library is created in this fixture: one test needs it to be absent, the others
    // create their own.
    machine::test_root root;
    nt::fake_clock clock;
    std::string trace;
    cl::string_trace sink{&trace};

    hang_up_calls() { cl::tracer_add(&cl::msg_tracer, &sink); }
    ~hang_up_calls() override { cl::tracer_remove(&cl::msg_tracer, &sink); }

    bool hang_up_moving_the_clock()
    {
        std::atomic<bool> done{false};
        bool result = false;
        // The hang-up waits on the fake clock for a connection to close, so it runs on a worker
        // while this thread advances the time; on one thread such a wait would see no time pass.
        // result needs no atomic, since it is read after join().
        std::thread worker([&] {
            result = setup::hang_up_ras_connections();
            done = true;
        });
        // At 100 ms a round the bound allows 200000 × 0.1 s = 20000 s of clock time; done ends the
        // loop earlier.
        for (int i = 0; i < 200000 && !done; ++i) {
            clock.advance_ms(100);
            std::this_thread::yield();
        }
        worker.join();
        return result;
    }
};

TEST_F(hang_up_calls, without_the_library_there_is_nothing_to_do)
{
    // Lets go of library functions looked up earlier, which a previous test may have left behind.
    cl::release_static_dll_funcs();
    EXPECT_TRUE(setup::hang_up_ras_connections());
    EXPECT_TRUE(trace.empty());
}

TEST_F(hang_up_calls, a_connection_that_never_closes_is_given_up_and_the_next_is_hung_up)
{
    ras_library ras;
    fake_ras::up = {online(u"Stuck", 31), online(u"Other", 32), online(u"Odd", 33)};
    // Stuck and Odd do not close after their hang-up, yet the connections after Stuck are still
    // reached and the result is true: a connection that stays open does not count as a failure.
    fake_ras::up[0].closes = false;
    fake_ras::up[2].closes = false;
    fake_ras::up[2].status_error = 5;   // a status query that fails: a pause, then on
    EXPECT_TRUE(hang_up_moving_the_clock());
    EXPECT_EQ(fake_ras::hung_up, (std::vector<std::u16string>{u"Stuck", u"Other", u"Odd"}));
    EXPECT_EQ(trace,
              "Hanging up RAS connection Stuck.\nHanging up RAS connection Other.\n"
              "Hanging up RAS connection Odd.\n");
}

TEST_F(hang_up_calls, many_connections_are_listed_in_a_grown_buffer)
{
    ras_library ras;
    for (uintptr_t i = 0; i < 5; ++i)
        fake_ras::up.push_back(online(u"C" + std::u16string(1, char16_t(u'0' + i)), 40 + i));
    demon::ras_connection_list list;
    ASSERT_TRUE(demon::_dial_menu::list_ras_connections(list));
    // Five entries fit neither 1, 2 nor 4, so three calls ask for more room and the fourth
    // succeeds.
    EXPECT_EQ(fake_ras::enumerations, 4) << "room for 1, 2, 4, then 8";
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[0].name, u"C0");
    EXPECT_EQ(list[4].name, u"C4");
    EXPECT_EQ(list[4].handle, reinterpret_cast<void*>(44));
    // Called on this thread with the clock standing still, which works because these connections
    // close when hung up.
    EXPECT_TRUE(setup::hang_up_ras_connections());
    EXPECT_TRUE(fake_ras::up.empty());
}

}  // namespace
