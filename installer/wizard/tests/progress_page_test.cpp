// progress_page_test.cpp: the progress page on the headless sheet with test
// work threads and a moved clock: the thread's reports and its Next, the
// 30-second hint, Cancel answered No and Yes, the forced end of a thread
// that does not react, and the cancel that only signals.
#include "installer/wizard/progress_page.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/trace/string_trace.h"
#include "common/trace/tracer.h"
#include "installer/main/install_settings.h"
#include "installer/wizard/wizard_sheet.h"
#include "platform/gui/dialog.h"
#include "platform/gui/prop_sheet.h"
#include "platform/gui/window_system.h"
#include "platform/gui/wizard_driver.h"
#include "platform/machine/test_root.h"
#include "platform/nt/clock.h"
#include "platform/win32/crash/message_box.h"
#include "platform/win32/sync/event.h"
#include "platform/win32/sync/wait.h"

namespace {

using gui::wizard_action;

// What the test's work thread does, shared with the test.
struct work {
    // `quick` reports success and goes on at once, `until_cancel` waits for the named cancel
    // event, and `until_released` ignores that event and waits for the test's own one, which makes
    // it the stuck thread.
    enum class mode { quick, until_cancel, until_released } how = mode::quick;
    win::handle release = nullptr;
    // Both start as true, so a test that expects false passes only if the thread really made its
    // late reports and was refused. They are atomic because the work thread writes them and the
    // test reads them.
    std::atomic<bool> late_pos_taken{true}, late_text_taken{true};
};
// The thread function receives just the progress context, so its behaviour reaches it through this
// pointer. The fixture sets it before the page can start a thread and clears it after the thread
// has been ended.
work* current_work = nullptr;

// Makes two first reports, 10 and "Copying", which `reported()` waits for, then acts by mode.
// Apart from the early return after a refused report, it ends by pressing Next on the page.
uint32_t work_thread(void* parameter)
{
    auto& c = *static_cast<setup::progress_context*>(parameter);
    work& w = *current_work;
    setup::progress_set_pos(c, 10);
    setup::progress_set_text(c, u"Copying");
    if (w.how == work::mode::until_cancel) {
        // The event is opened by the name in the settings, not taken from the context, so the
        // settings must keep that name for as long as the thread may run.
        win::handle cancel =
            win::open_event(win::synchronize, false, setup::settings().cancel_event_name.c_str());
        win::wait_for_single_object(cancel, win::infinite);
        win::close_handle(cancel);
    } else if (w.how == work::mode::until_released) {
        win::wait_for_single_object(w.release, win::infinite);
        w.late_pos_taken = setup::progress_set_pos(c, 55);
        w.late_text_taken = setup::progress_set_text(c, u"late");
        if (!w.late_pos_taken) return 1;   // given up: stop here
    } else {
        // The other modes leave `success` alone, which is why their scripts leave the finish page
        // with Cancel and expect 0 from the run.
        c.data->wizard->success = true;
    }
    setup::progress_press_button(c, gui::psbtn_next);
    return 0;
}

// Sets up a sheet with the progress page as page 0 and a finish page as page 1, the numbers the
// snapshots show. The test root and the fake clock are declared first, so they exist before the
// wizard and are destroyed after it.
class progress_page : public ::testing::Test {
protected:
    progress_page()
    {
        // Gives successive tests different event names: the first gets
        // "testa_installer_user_cancel_event", the next "testb...", and the letters start over
        // after 26. A name left from the test before is therefore not met again at once.
        static std::atomic<int> runs{0};
        saved = setup::settings();
        setup::settings().cancel_event_name = u"test" + std::u16string(1, char16_t(u'a' + runs++ % 26)) +
                                              u"_installer_user_cancel_event";
        for (const char16_t* key : {u"task_cancel", u"task_canceled", u"err_cancel", u"query_drv_inst_cancel"})
            cl::ml.strings[key].text = std::u16string(key) + u" text";
        cl::tracer_add(&cl::msg_tracer, &sink);
        current_work = &behaviour;
        // Manual reset and unsignalled at first: once set it stays set, so setting it again in the
        // destructor does no harm.
        behaviour.release = win::create_event(nullptr, true, false, nullptr);
        data.wizard = &wizard;
        EXPECT_TRUE(setup::setup_progress_page(wizard, u"Setup", data, page_template, context, work_thread));
        EXPECT_TRUE(wizard.add_finish_page(u"Done", nullptr, nullptr, u"F", u"S", nullptr, u"R", nullptr, nullptr,
                                           nullptr, nullptr, nullptr));
    }
    ~progress_page() override
    {
        // Release comes before `end_work_thread`, because a test that failed halfway may leave the
        // thread waiting on this event without a time limit. The handle is closed only after that,
        // when the thread has no more use for it.
        win::set_event(behaviour.release);
        setup::end_work_thread(context);
        win::close_handle(behaviour.release);
        cl::tracer_remove(&cl::msg_tracer, &sink);
        for (const char16_t* key : {u"task_cancel", u"task_canceled", u"err_cancel", u"query_drv_inst_cancel"})
            cl::ml.strings.erase(std::u16string(key));
        // The settings go back after the thread has been ended, since the thread reads the event
        // name from them.
        setup::settings() = saved;
        current_work = nullptr;
    }
    // Plays the script on the sheet and returns the sheet's result, 1 after Finish and 0 after
    // Cancel in these tests. `answers` are the replies to message boxes in the order in which they
    // appear.
    int run(std::vector<wizard_action> script, std::vector<int32_t> answers = {})
    {
        gui::wizard_driver_start(std::move(script), std::move(answers));
        int result = wizard.run();
        transcript = gui::wizard_driver_finish();
        EXPECT_FALSE(transcript.wait_failed);
        return result;
    }
    // The page has been left (the thread's Next moved the wizard on).
    wizard_action page_left()
    {
        return wizard_action::wait_until([this] { return context.left_thread != nullptr; });
    }
    // Moves the fake clock as a script step, so that 30 seconds pass without real waiting and at a
    // known point between other steps.
    wizard_action advance(int64_t ms)
    {
        return wizard_action::call([this, ms] { clock.advance_ms(ms); });
    }
    // The thread's first reports have arrived (before them the thread may
    // be blocked sending to the page).
    wizard_action reported()
    {
        return wizard_action::wait_until([this] {
            return context.progress_bar && gui::send_message_w(context.progress_bar, gui::pbm_getpos, 0, 0) == 10 &&
                   gui::window_text(context.task_text) == u"Copying";
        });
    }
    // A step that changes nothing, so that the transcript shows the page.
    static wizard_action look() { return wizard_action::press(gui::id_back); }
    // Reads the control's own style bit instead of asking whether it can be seen: once the wizard
    // has moved on, the page is hidden, and its controls would count as not visible whatever their
    // own state.
    bool style_visible(int32_t id)
    {
        return (gui::get_window_long_ptr_w(gui::get_dlg_item(context.page, id), gui::gwl_style) & gui::ws_visible) != 0;
    }

    machine::test_root root;
    nt::fake_clock clock;
    setup::install_settings saved;
    std::string trace;
    cl::string_trace sink{&trace};
    work behaviour;
    setup::wizard_sheet wizard{u"Setup", nullptr, nullptr};
    setup::wizard_data data;
    cl::proppage_template page_template;
    setup::progress_context context;
    // `steps` gets one snapshot for each press in the script, taken before the button acts. Waits
    // and calls add none, so steps[1] is the page as the second press found it.
    gui::wizard_transcript transcript;
};

TEST_F(progress_page, a_thread_ending_in_time_moves_on_and_shows_no_hint)
{
    // The starting values are wrong on purpose: if the script never reached the step that fills
    // them in, the checks below would fail.
    bool hint_visible = true;
    int32_t bar = -1;
    std::u16string text;
    // The clock passes 30 seconds only after the page has been left, so a timer still running
    // there would show the hint on the hidden page.
    EXPECT_EQ(run({page_left(), advance(31000), look(), wizard_action::call([&] {
                       hint_visible = style_visible(setup::id_hint_text) || style_visible(setup::id_hint_icon);
                       bar = int32_t(gui::send_message_w(context.progress_bar, gui::pbm_getpos, 0, 0));
                       text = gui::window_text(context.task_text);
                   }),
                   wizard_action::press(gui::id_finish)}),
              1);
    EXPECT_EQ(data.current_page, 8);
    EXPECT_FALSE(context.hint_shown);
    EXPECT_FALSE(hint_visible);
    EXPECT_EQ(bar, 10);
    EXPECT_EQ(text, u"Copying");
    ASSERT_FALSE(transcript.steps.empty());
    EXPECT_EQ(transcript.steps.front().page, 1);
    EXPECT_TRUE(transcript.steps.front().finish);
    EXPECT_TRUE(transcript.boxes.empty());
}

TEST_F(progress_page, the_hint_after_30_seconds_and_no_buttons_while_the_thread_runs)
{
    behaviour.how = work::mode::until_released;
    // 29999 ms and then 1 ms more put the clock on both sides of the 30-second limit. The hint is
    // waited for, since the page need not have handled its timer yet when the clock step returns.
    EXPECT_EQ(run({reported(), look(), advance(29999), look(), advance(1), wizard_action::wait_until([this] { return context.hint_shown; }),
                   look(), wizard_action::call([this] { win::set_event(behaviour.release); }), page_left(),
                   wizard_action::press(gui::id_cancel)}),
              0);
    ASSERT_GE(transcript.steps.size(), 4u);
    const gui::page_snapshot& first = transcript.steps[0];
    EXPECT_EQ(first.page, 0);
    // While the thread runs, Cancel is the one button the page offers; moving on is left to the
    // thread.
    EXPECT_FALSE(first.back || first.next || first.finish);
    EXPECT_TRUE(first.cancel);
    EXPECT_EQ(first.control(769)->position, 10);
    EXPECT_EQ(first.control(768)->text, u"Copying");
    EXPECT_FALSE(first.control(772)->visible);
    // Taken at 29999 ms, one millisecond before the hint is due; steps[2] is the first look after
    // it.
    EXPECT_FALSE(transcript.steps[1].control(772)->visible);
    EXPECT_TRUE(transcript.steps[2].control(771)->visible);
    EXPECT_TRUE(transcript.steps[2].control(772)->visible);
    // A thread that has not been given up can still report after the hint, unlike the one in the
    // stuck-thread test.
    EXPECT_TRUE(behaviour.late_pos_taken);
}

TEST_F(progress_page, cancel_answered_no_changes_nothing)
{
    behaviour.how = work::mode::until_cancel;
    // After No, the full 30 seconds still bring up the hint. The event is then set directly
    // through the context, which ends the thread without going through the page's handling of
    // Cancel, so the trace gets no cancel line.
    EXPECT_EQ(run({reported(), wizard_action::press(gui::id_cancel), look(), advance(30000),
                   wizard_action::wait_until([this] { return context.hint_shown; }),
                   wizard_action::call([this] { win::set_event(context.cancel_event); }), page_left(),
                   wizard_action::press(gui::id_cancel)},
                  {win::idno}),
              0);
    ASSERT_EQ(transcript.boxes.size(), 1u);
    EXPECT_EQ(transcript.boxes[0].text, u"query_drv_inst_cancel text");
    EXPECT_EQ(transcript.boxes[0].caption, u"Setup");
    EXPECT_EQ(transcript.boxes[0].type, win::mb_yesno | gui::mb_iconquestion);
    const gui::page_snapshot& after = transcript.steps[1];
    EXPECT_EQ(after.page, 0);
    EXPECT_EQ(after.control(769)->position, 10);
    EXPECT_EQ(after.control(768)->text, u"Copying");
    EXPECT_TRUE(context.hint_shown) << "the timer kept running";
    EXPECT_EQ(trace.find("User canceled operation."), std::string::npos);
}

TEST_F(progress_page, yes_with_a_thread_that_ends_in_time)
{
    behaviour.how = work::mode::until_cancel;
    // Set beforehand so that false at the end shows that the cancel cleared it; in this mode the
    // thread does not touch it.
    wizard.success = true;
    int32_t bar = -1;
    std::u16string text;
    // The clock is not moved here, so the page's wait for the thread ends because the thread does,
    // not through a timeout. The first Cancel is answered Yes on the progress page, the second
    // closes the finish page.
    EXPECT_EQ(run({reported(), wizard_action::press(gui::id_cancel), wizard_action::call([&] {
                       bar = int32_t(gui::send_message_w(context.progress_bar, gui::pbm_getpos, 0, 0));
                       text = gui::window_text(context.task_text);
                   }),
                   wizard_action::press(gui::id_cancel)},
                  {win::idyes}),
              0);
    // 90 with the cancelling text is how a thread that ended by itself leaves the page; a thread
    // that was given up leaves 100 and the cancelled text.
    EXPECT_EQ(bar, 90);
    EXPECT_EQ(text, u"task_cancel text");
    EXPECT_EQ(data.result_text, u"err_cancel text");
    EXPECT_FALSE(wizard.success);
    EXPECT_EQ(transcript.steps.back().page, 1) << "the thread's Next moved the wizard on";
    EXPECT_NE(trace.find("User canceled operation.\n"), std::string::npos);
    EXPECT_EQ(trace.find("Terminating thread."), std::string::npos);
}

TEST_F(progress_page, yes_with_a_stuck_thread_gives_it_up_after_10_seconds)
{
    behaviour.how = work::mode::until_released;
    // While the page handles Cancel it waits in the thread that also runs the script, so no later
    // script step could move the clock. A second thread has to do it.
    std::thread clock_mover;
    auto move_clock_once_cancelled = wizard_action::call([&] {
        clock_mover = std::thread([this] {
            // The cancel event is the start signal: the clock stands still until the page has
            // acted on the Yes.
            win::handle cancel =
                win::open_event(win::synchronize, false, setup::settings().cancel_event_name.c_str());
            win::wait_for_single_object(cancel, win::infinite);
            win::close_handle(cancel);
            // The page's 10-second wait ends on the moved clock.
            for (int i = 0; i < 100000 && context.given_up_thread.load() == 0; ++i) {
                // Ten steps of a second cover the wait, but some may fall before it has begun, so
                // the loop goes on until the page has recorded the thread as given up. The upper
                // bound ends it if that never happens.
                clock.advance_ms(1000);
                std::this_thread::yield();
            }
        });
    });
    const int result = run({reported(), move_clock_once_cancelled, wizard_action::press(gui::id_cancel),
                            wizard_action::call([&] {
                                // The order matters: after the join the thread has been given up,
                                // so the reports it makes once released come too late. Waiting for
                                // its end makes sure both flags are written before the checks read
                                // them.
                                clock_mover.join();
                                win::set_event(behaviour.release);
                                win::wait_for_single_object(context.thread, win::infinite);
                            }),
                            wizard_action::press(gui::id_cancel), wizard_action::press(gui::id_next),
                            wizard_action::press(gui::id_cancel)},
                           {win::idyes});
    // Needed if the script stopped before its own join, because destroying a `std::thread` that is
    // still joinable ends the process.
    if (clock_mover.joinable()) clock_mover.join();
    EXPECT_EQ(result, 0);
    // Searched as one string, so the two lines must follow each other directly in the trace.
    EXPECT_NE(trace.find("User canceled operation.\nTerminating thread.\n"), std::string::npos);
    EXPECT_EQ(transcript.boxes.size(), 1u) << "the second Cancel asked nothing";
    ASSERT_GE(transcript.steps.size(), 4u);
    const gui::page_snapshot& s = transcript.steps[1];   // after the release, before the second Cancel
    EXPECT_EQ(s.page, 0);
    for (int32_t id : {770, 771, 772, 773}) EXPECT_FALSE(s.control(id)->visible) << id;
    EXPECT_EQ(s.control(769)->position, 100);
    EXPECT_EQ(s.control(768)->text, u"task_canceled text");
    // The abandoned thread will not press Next any more, so the page has to offer the button to
    // the user.
    EXPECT_TRUE(s.next);
    EXPECT_FALSE(s.back || s.finish);
    EXPECT_FALSE(behaviour.late_pos_taken);
    EXPECT_FALSE(behaviour.late_text_taken);
    EXPECT_EQ(transcript.steps[2].page, 0) << "still on the page after the second Cancel";
    EXPECT_EQ(transcript.steps[3].page, 1);
    EXPECT_EQ(data.result_text, u"err_cancel text");
    EXPECT_TRUE(setup::end_work_thread(context)) << "a thread was given up";
}

TEST_F(progress_page, with_ignore_daemon_error_yes_only_sets_the_event)
{
    // With this setting, Yes signals the event and does nothing else: no waiting, no text change
    // and no giving up. A thread that ignores the event therefore just keeps running.
    setup::settings().ignore_daemon_error = true;
    behaviour.how = work::mode::until_released;
    bool signalled = false;
    EXPECT_EQ(run({reported(), wizard_action::press(gui::id_cancel), wizard_action::call([&] {
                       // A timeout of 0 reads the event's state without blocking the script. The
                       // work thread does not wait on this event in this mode.
                       win::handle e = win::open_event(win::synchronize, false,
                                                       setup::settings().cancel_event_name.c_str());
                       signalled = win::wait_for_single_object(e, 0) == win::wait_object_0;
                       win::close_handle(e);
                   }),
                   look(), wizard_action::press(gui::id_cancel),
                   wizard_action::call([this] { win::set_event(behaviour.release); }), page_left(),
                   wizard_action::press(gui::id_cancel)},
                  {win::idyes, win::idno}),
              0);
    EXPECT_TRUE(signalled);
    const gui::page_snapshot& s = transcript.steps[1];
    EXPECT_EQ(s.page, 0);
    // Still the thread's own 10, where a cancel handled by the page would have moved the bar to 90
    // or 100.
    EXPECT_EQ(s.control(769)->position, 10);
    EXPECT_EQ(s.control(768)->text, u"Copying");
    EXPECT_EQ(transcript.boxes.size(), 2u) << "a later Cancel asks again";
    EXPECT_TRUE(data.result_text.empty());
    EXPECT_TRUE(behaviour.late_pos_taken);
}

}  // namespace
