// calibration_advice_test.cpp: the advice once per short version, its user
// message 20 s later, its desktop link, and the restart after a long run of
// openings; on a fake clock with the program's timers running.
#include <gtest/gtest.h>

#include "common/dll/dll_cache.h"
#include "common/time/tick.h"
#include "common/timer/global_timers.h"
#include "demon/messages/calibration_advice.h"
#include "demon/messages/tests/user_message_fixture.h"
#include "platform/machine/root.h"
#include "platform/nt/clock.h"
#include "platform/shell/tests/lnk_reader.h"

namespace {

using tray_test::count;

struct calibration_advice : message_test::tray_user_messages {
    nt::fake_clock clock;

    calibration_advice()
    {
        EXPECT_TRUE(load_language_files());
        cl::timer_threads_start(nullptr, nullptr);
        demon::reset_calibration_openings();
    }
    ~calibration_advice() override
    {
        demon::cancel_calibration_advice();
        cl::timer_threads_stop();
        demon::reset_calibration_openings();
    }
    // Moves the clock and returns once the jobs due by then have run.
    void advance(int64_t ms)
    {
        clock.advance_ms(ms);
        cl::slow_timer.stop_wait(0);
    }
    std::filesystem::path link_file()
    {
        return root.path() / "c" / "Users" / std::filesystem::path(std::u16string(machine::user_name())) / "Desktop" /
               "Korvalune Calibration.lnk";
    }
    std::string user_file() { return tray_test::read_file(tray_test::host_path(demon::tray().user_ini.file_name)); }
};

TEST_F(calibration_advice, the_first_opening_of_a_version_advises_and_leaves_a_link)
{
    demon::set_indicator_seen_tick(cl::tick_count());   // messages wait in the queue
    demon::show_calibration_advice();
    EXPECT_NE(user_file().find("ts_advice=13.10"), std::string::npos) << user_file();   // written at once
    flush_traces();
    const std::u16string& ini = demon::tray().user_ini.file_name;
    EXPECT_EQ(count(trace, "file='" + std::string(ini.begin(), ini.end()) + "', tsa='', vsn='13.10'\n"), 1u)
        << trace;

    advance(demon::calibration_advice_delay_ms - 1);
    EXPECT_EQ(queued(), 0u);
    demon::set_indicator_seen_tick(cl::tick_count());   // the indicator is still shown
    advance(1);
    ASSERT_EQ(queued(), 1u);
    const std::u16string message = demon::ml_text("after_calibration_new") + u"&tsa=";
    EXPECT_EQ(front().text, message);

    auto link = read_lnk(link_file());
    ASSERT_TRUE(link);
    EXPECT_EQ(link->local_path, std::string(message.begin(), message.end()));
    EXPECT_TRUE(link->arguments.empty());
    EXPECT_FALSE(link->has_working_directory);
    const std::u16string icon = cl::system_dir() + u"user32.dll";
    EXPECT_EQ(link->icon_location, std::string(icon.begin(), icon.end()));
    EXPECT_EQ(link->icon_index, 4u);

    // The same version again: nothing but the count.
    std::filesystem::remove(link_file());
    demon::show_calibration_advice();
    advance(demon::calibration_advice_delay_ms);
    EXPECT_EQ(queued(), 1u);
    EXPECT_FALSE(std::filesystem::exists(link_file()));
    EXPECT_EQ(demon::calibration_openings(), 2);
}

TEST_F(calibration_advice, a_new_version_delivers_both_addresses_with_the_old_one_and_no_link_when_switched_off)
{
    demon::branding().desktop_link_calibrate = false;
    demon::branding().url_param_suffix = u"?p=1";
    demon::tray().user_ini.put_string(u"All", u"ts_advice", u"13.09", false);
    demon::show_calibration_advice();
    // A second request while the job waits is dropped (the version is
    // forgotten again so that the advice runs once more).
    demon::tray().user_ini.put_string(u"All", u"ts_advice", u"", false);
    demon::show_calibration_advice();
    advance(demon::calibration_advice_delay_ms);
    flush_traces();
    // Delivered at once: only the link opens.
    EXPECT_EQ(count(trace, "open url"), 1u) << trace;
    const std::u16string link = demon::ml_text("after_calibration") + u"?p=1&tsa=13.09";
    EXPECT_EQ(count(trace, "open url \"" + std::string(link.begin(), link.end()) + "\"\n"), 1u) << trace;
    EXPECT_FALSE(std::filesystem::exists(link_file()));
}

TEST_F(calibration_advice, the_opening_after_a_thousand_restarts_the_program)
{
    make_main_window();
    demon::tray().user_ini.put_string(u"All", u"ts_advice", u"13.10", false);
    for (int i = 0; i < demon::calibration_openings_before_restart; ++i) demon::show_calibration_advice();
    EXPECT_FALSE(demon::tray().restart);
    demon::show_calibration_advice();
    EXPECT_TRUE(demon::tray().restart);
    gui::msg m;
    bool closed = false;
    while (gui::peek_message_w(&m, nullptr, 0, 0, gui::pm_remove)) closed = closed || m.message == gui::wm_close;
    EXPECT_TRUE(closed);
}

}  // namespace
