// menu_actions.cpp: the operations of the tray menu's items; those that could
// block (console, hang-up, skin test) run on threads of their own.
#include "demon/menus/menu_actions.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "common/file/files.h"
#include "common/lang/ml.h"
#include "common/shell/shell_open.h"
#include "common/strutil/edit.h"
#include "demon/actions/skin_actions.h"
#include "demon/actions/skin_values.h"
#include "demon/browser/browser.h"
#include "demon/main/branding.h"
#include "demon/main/driver_link.h"
#include "demon/main/status_windows.h"
#include "demon/main/tray_state.h"
#include "demon/main/web_window.h"
#include "demon/menus/main_menu.h"
#include "demon/pages/html_pages.h"
#include "demon/system/process_helpers.h"
#include "demon/system/ras_calls.h"
#include "demon/system/system_queries.h"
#include "platform/gui/message_box_indirect.h"

namespace demon {

namespace {

// RasDialW's notifier type for a window that receives the progress.
constexpr uint32_t ras_notifier_window = 0xFFFFFFFF;
constexpr char16_t maker_site[] = u"https://www.tumo.com/";

// Handle from the latest dial, null before the first one. Atomic, so that ras_dial_connection can
// be called from another thread.
std::atomic<void*> dial_connection{nullptr};

// The language text under the key is itself the address, so each language can lead to its own
// page.
void open_ml_page(const char* key) { open_browser(ml_text(key), false); }

void show_box(const std::u16string& text, uint32_t style) { program_msgbox().show(nullptr, text.c_str(), style, nullptr); }

}  // namespace

// Lists the IPv4 addresses first and the others after them, gathered anew at each call.
std::u16string about_box_text()
{
    const branding_values& b = branding();
    std::u16string text = b.product_name + u" v" + b.version3 + u" (Win10)\n\n";
    if (b.oem_show_about) text += u"Faster Internet with Traffic Shaping!\n\nWeb: " + std::u16string(maker_site) + u"\n\n";
    text += u"Local Address(es):\n";
    std::vector<std::u16string> ipv4, other;
    local_addresses_text(ipv4, other);
    for (const std::u16string& a : ipv4) text += a + u"\n";
    for (const std::u16string& a : other) text += a + u"\n";
    return text;
}

void show_about_box() { show_box(about_box_text(), gui::mb_iconinformation); }

// The branding's address wins; an empty one falls back to the language's own.
void open_main_url()
{
    const std::u16string& url = branding().oem_url;
    if (!url.empty()) open_browser(url, false);
    else open_ml_page("speed_mainurl");
}

void open_partner_url() { open_browser(branding().oem_partner_url, false); }
void open_partner_support_url() { open_browser(branding().oem_partner_support_url, false); }
void open_documentation() { open_ml_page("documentation_url"); }
void open_upgrade_page() { open_ml_page("speed_updateurl"); }
void open_other_languages_url() { open_ml_page("speed_langurl"); }

void open_speed_test()
{
    std::u16string url;
    tray().global_ini.get_string(u"All", u"speed_test_url", url);
    if (!url.empty()) open_browser(url, false);
    else open_ml_page("speed_test_url");
}

void open_speed_guide()
{
    std::u16string url = ml_text("speed_guide_url");
    // The driver's reply is the line's own query text, appended as it is.
    if (tray_driver().is_open()) {
        std::u16string reply = driver_command(u"@url_param");
        // Blanks or a line end around the reply would otherwise end up in the address.
        cl::trim_w(reply);
        url += reply;
    }
    open_browser(url, false);
}

void open_current_connections() { open_console(); }

// Tries three ways in order: the page file in the pub folder, the program's web window if it is
// already showing, and the browser last.
void open_preferences()
{
    tray_state& t = tray();
    const std::u16string url = local_web_url(t.global_ini) + u"/korvalune/preferences.htm";
    const std::u16string pub = t.data_dir + u"pub\\";
    if (cl::file_exists(pub + u"preferences.tuhta")) {
        cl::run_hta_page(pub, u"preferences.tuhta");
        return;
    }
    if (web_window_visible()) show_web_window(url);
    else open_browser(url, false);
}

void menu_open_status_windows(intptr_t open)
{
    // A position that names no window opens or closes them all.
    status_window_open(-1, open != 0);
}

// The thread is detached, so choosing the item returns at once and nobody waits for the test to
// end.
void start_skin_test() { std::thread(skin_test_thread).detach(); }

void start_virtual_wifi_setup()
{
    const std::u16string& dir = tray().install_dir;
    if (!start_process(dir + u"setup.exe", u"-virtual_wifi", dir, nullptr, true, false, false))
        show_box(ml_text("no_setup"), gui::mb_iconwarning);
}

void menu_recalibrate()
{
    // Any answer but Yes sends nothing. The driver is tested after the box closes, as it may have
    // gone away while the question stood open.
    const int answer = program_msgbox().show(nullptr, ml_text("ask_clear_tsdata").c_str(), gui::mb_yesno, nullptr);
    // The three commands run one after the other in the driver; the reply
    // is not used.
    if (answer == gui::idyes && tray_driver().is_open()) driver_command(u"tsclear;pingboot;burst");
}

void menu_test_pings()
{
    // Without the driver the item does nothing and shows no message.
    if (tray_driver().is_open()) driver_command(u"send_pings");
}

void cmd_console_thread()
{
    // The full path makes the start independent of the program search path.
    const std::u16string program = expand_env_string(u"%SystemRoot%\\System32\\cmd.exe");
    // A failure is reported from this same thread, so the open box does not hold up the menu's
    // thread.
    if (!start_process(program, u"", tray().install_dir, nullptr, false, false, false))
        show_box(ml_text("no_cmd"), gui::mb_iconwarning);
}

void menu_open_cmd_console() { std::thread(cmd_console_thread).detach(); }

// Dials the entry at the index the menu item carries, which refers to ras_entry_list as the menu
// last left it.
void ras_dial_entry(intptr_t index)
{
    // Reset before anything can fail, so that a rejected index does not leave the handle of an
    // earlier dial behind.
    dial_connection = nullptr;
    const std::deque<cl::ras_entry>& entries = ras_entry_list();
    if (index < 0 || size_t(index) >= entries.size()) return;
    ras_dial_params_w params;
    const std::u16string& name = entries[size_t(index)].name;
    // Copies at most 256 characters, so a name of 300 is cut instead of running past the field.
    std::copy_n(name.begin(), std::min<size_t>(name.size(), 256), params.entry_name);
    int32_t password_given = 0;
    // Looks up the stored dialing data by entry name, so the name has to be in params before this
    // call.
    ras_get_entry_dial_params(nullptr, &params, &password_given);
    // The progress goes to the desktop and is not followed: the window layer
    // has no desktop window, so none is named.
    void* connection = nullptr;
    ras_dial(nullptr, nullptr, &params, ras_notifier_window, nullptr, &connection);
    dial_connection = connection;
}

void* ras_dial_connection() { return dial_connection; }

// The handle is captured by value, so the caller may drop its own copy at once.
void ras_hang_up_async(void* connection)
{
    std::thread([connection] { ras_hang_up_a(connection); }).detach();
}

void toggle_check_for_news()
{
    cl::cached_ini& user = tray().user_ini;
    // An absent key reads as 1, so the first toggle writes 0 and the next one 1, in step with the
    // check mark in the options menu.
    user.set_int(u"update", u"check_for_news", user.get_int(u"update", u"check_for_news", 1) == 0 ? 1 : 0, true);
}

void show_translator_info(_languages_menu* menu)
{
    // A language without a message shows no box at all rather than an empty one.
    if (menu && !menu->translator_msg.empty()) show_box(menu->translator_msg, 0);
}

}  // namespace demon
