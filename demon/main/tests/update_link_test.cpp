// update_link_test.cpp: the tray's update service: the periodic check armed
// by the start-up step and cancelled by the shutdown step, on the tray's
// own settings.
#include "demon/main/update_link.h"

#include "demon/main/tests/tray_fixture.h"

namespace {

using tray_update_link = tray_test::tray_fixture;

TEST_F(tray_update_link, the_start_up_arms_the_periodic_check_and_the_shutdown_cancels_it)
{
    demon::arm_update_check();
    demon::update_service& s = demon::tray_update_service();
    EXPECT_TRUE(s.armed());
    demon::cancel_update_check();
    EXPECT_FALSE(s.armed());
    // Armed again by the next start-up; a manual check ends the job.
    demon::arm_update_check();
    EXPECT_TRUE(s.armed());
    demon::tray().user_ini.put_string(u"update", u"updated_num", u"1.0.0", true);
    demon::update_origin_override() = u"http://127.0.0.1:1";
    s.menu_check_update_now();
    s.wait_checks();
    demon::update_origin_override().clear();
    EXPECT_FALSE(s.armed());
    std::u16string updated;
    demon::tray().user_ini.get_string(u"update", u"updated_num", updated);
    EXPECT_EQ(updated, demon::branding().version3) << "the own version from the tray's branding";
}

}  // namespace
