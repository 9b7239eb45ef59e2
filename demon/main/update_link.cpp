// update_link.cpp: the update service wired to the tray program.
#include "demon/main/update_link.h"

#include "common/time/packed_time.h"
#include "common/timer/global_timers.h"
#include "demon/browser/browser.h"
#include "demon/main/branding.h"
#include "demon/main/driver_link.h"
#include "demon/messages/calibration_advice.h"
#include "demon/messages/user_messages.h"
#include "demon/main/main_window.h"
#include "demon/main/notifications.h"
#include "demon/main/status_windows.h"
#include "demon/main/tray_state.h"
#include "demon/main/web_window.h"
#include "demon/notify/notify.h"
#include "demon/system/system_queries.h"
#include "demon/update/news.h"
#include "demon/update/settings_nodes.h"
#include "platform/gui/window_system.h"

namespace demon {

namespace {

// Ties the update service to the tray program through one update_env, a set of values and
// callbacks that stands for everything the service wants from its host. The first call of
// tray_update_service fills this environment and builds the service on it; the later calls return
// the same object. The menu functions at the end then pass their request either to the service or
// to a function that takes the environment.
update_env& env_storage()
{
    static update_env env;
    return env;
}

// Records whether the service has been built, so that cancel_update_check can tell without
// building it.
bool service_made = false;

// Runs once, so folders, version and title are those known at the first use; open_settings must
// therefore have run before.
void fill_env(update_env& env)
{
    tray_state& t = tray();
    const branding_values& b = branding();
    env.user_ini = &t.user_ini;
    env.global_ini = &t.global_ini;
    env.data_dir = t.data_dir;
    env.install_dir = t.install_dir;
    env.user_dir = t.user_dir;
    env.own_version = b.version3;
    env.full_title = b.full_title;
    env.oem = b.oem;
    env.text = [](const char* key) { return ml_text(key); };
    env.toast = [](std::u16string_view title, std::u16string_view text, std::u16string_view launch,
                   std::function<void()> action) {
        display_toast(title, text, std::move(action), launch, tray().data_dir);
    };
    env.balloon = [](std::u16string_view message, std::u16string_view address) { display_balloon(message, address); };
    env.user_message = [](std::u16string_view message, std::u16string_view link) { show_user_message(message, link); };
    env.driver_command = [](std::u16string_view command) { driver_command(command); };
    env.close_main_window = [] {
        // The window is looked up at the time of the call, not when the callback is stored: the
        // service is armed before run_instance creates the window, and the pointer is null again
        // after it is deleted.
        if (_speed_wnd* w = tray().main_window) gui::post_message_w(w->hwnd, gui::wm_close, 0, 0);
    };
    env.open_browser = [](std::u16string_view address) { open_browser(address); };
    env.show_in_web_window = [](std::u16string_view address) {
        // False tells the caller that nothing was shown, so it can use another way; a hidden web
        // window isn't opened for this.
        if (!web_window_visible()) return false;
        show_web_window(address);
        return true;
    };
    env.fullscreen = [] { return fullscreen_state(); };
    env.user_idle = [] { return user_idle_ms(); };
    env.now = [] { return int64_t(cl::time_now_value(true)); };
}

}  // namespace

update_service& tray_update_service()
{
    // Kept for the whole run: a check or download may still be on its way
    // when the program ends.
    static update_service* service = [] {
        fill_env(env_storage());
        service_made = true;
        return new update_service(env_storage());
    }();
    return *service;
}

const update_env& tray_update_env()
{
    // Called for its side effect: without it the environment could be returned still empty.
    tray_update_service();
    return env_storage();
}

void arm_update_check() { tray_update_service().arm(&cl::slow_timer); }

void cancel_update_check()
{
    // Without this test, a shutdown with no service would create one just to cancel it.
    if (service_made) tray_update_service().cancel();
}

void toggle_update_beta() { tray_update_service().toggle_update_beta(); }
// The argument selects the overload that takes an update_env, so this function doesn't call
// itself; the same holds for open_analyzer and open_traffic_shaping_info.
void toggle_update_settings_ini() { demon::toggle_update_settings_ini(tray_update_env()); }
void menu_check_update_now() { tray_update_service().menu_check_update_now(); }
void menu_skip_update_version() { tray_update_service().menu_skip_update_version(); }
void show_downgrade_window() { tray_update_service().dialogs().show_downgrade_window(); }
void open_analyzer() { demon::open_analyzer(tray_update_env()); }
void open_traffic_shaping_info() { demon::open_traffic_shaping_info(tray_update_env()); }

}  // namespace demon
