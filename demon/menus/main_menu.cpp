// main_menu.cpp: the tray context menu and its submenus traffic shaping,
// options, program updates, languages and dial-up.
#include "demon/menus/main_menu.h"

#include <algorithm>

#include "common/lang/ml.h"
#include "common/registry/winreg_key.h"
#include "demon/actions/skin_values.h"
#include "demon/main/branding.h"
#include "demon/main/driver_link.h"
#include "demon/main/status_windows.h"
#include "demon/main/tray_start.h"
#include "demon/main/tray_state.h"
#include "demon/menus/menu_actions.h"
#include "demon/menus/status_commands.h"
#include "demon/menus/win_settings_menu.h"
#include "demon/system/text_helpers.h"
#include "demon/system/version_text.h"
#include "platform/gui/menu.h"

namespace demon {

namespace {

// Both bits together, so that the item is drawn grey and cannot be chosen either.
constexpr uint32_t greyed = gui::mf_grayed | gui::mf_disabled;
constexpr char16_t autodial_key[] = u"Software\\Microsoft\\RAS AutoDial\\Default";

// Version texts compare as major, two digits of minor, four of build.
uint32_t version_number(std::u16string_view text) { return version_to_int(text, 2, 4); }

// Callers treat an empty text as "no such version known" and test for it before comparing.
std::u16string update_value(const char16_t* key)
{
    std::u16string value;
    tray().user_ini.get_string(u"update", key, value);
    return value;
}

uint32_t checked_if(bool on) { return on ? gui::mf_checked : 0; }

std::vector<std::u16string> list_port_names()
{
    std::vector<std::u16string> names;
    const int32_t n = status_window_count();
    for (int32_t i = 0; i < n; ++i) names.push_back(port_name_by_index(i));
    return names;
}

// Every member has to be set here: calling an empty std::function throws, and the menus call these
// without a check.
void fill_status_view(status_window_view& v)
{
    v.all_open = all_status_windows_open;
    v.any_active = any_port_active;
    v.shaping_state = shaping_state_of_ports;
    v.window_asked = any_port_window_open;
    v.port_names = list_port_names;
    v.window_state = status_window_exists_open;
    v.skin_file = status_window_skin_file;
}

}  // namespace

// Filled on the first call and then kept, so functions replaced through the reference stay in
// force until reset_status_view.
status_window_view& status_view()
{
    static status_window_view view = [] {
        status_window_view v;
        fill_status_view(v);
        return v;
    }();
    return view;
}

void reset_status_view() { fill_status_view(status_view()); }

// Shared state of the dial-up items: add_dial_up_block fills it, the dial menu may reorder it, and
// ras_dial_entry looks up the chosen index in it.
std::deque<cl::ras_entry>& ras_entry_list()
{
    static std::deque<cl::ras_entry> entries;
    return entries;
}

_main_menu& main_popup_menu() { return program_menu<_main_menu>(); }
_traffic_shaping_menu& traffic_shaping_menu() { return program_menu<_traffic_shaping_menu>(); }
_options_menu& options_menu() { return program_menu<_options_menu>(); }
_update_menu& update_menu() { return program_menu<_update_menu>(); }
_languages_menu& languages_menu() { return program_menu<_languages_menu>(); }
_dial_menu& dial_menu() { return program_menu<_dial_menu>(); }

// Returns once the menu has closed. The owner travels as create's untyped param and is cast back
// there.
int show_main_menu(gui::hwnd owner)
{
    main_popup_menu().create(owner);
    return 0;
}

void _main_menu::add_winsettings_submenu() { add_submenu(win_settings_menu(), ml_text("winsettings").c_str(), nullptr); }

// Clears all menus, adds the items from top to bottom and tracks last, since tracking blocks until
// the menu closes. add_submenu builds each submenu on the spot, and those submenus do not clear
// themselves, so they rely on the clear_all at the top.
void _main_menu::create(void* param)
{
    tray_state& t = tray();
    const branding_values& b = branding();
    cl::popup_menu::clear_all();

    add_item(0, (b.product_name + u" " + b.version3).c_str(), show_about_box);
    if (!tray_driver().is_open()) add_item(0, ml_text("driver_not_loaded").c_str(), show_about_box);
    if (b.oem_show_mainurl)
        add_item(0, (b.oem_url_name.empty() ? ml_text("mainurl_name") : b.oem_url_name).c_str(), open_main_url);
    // A partner item needs both an address and a name; with either one missing it is left out.
    if (!b.oem_partner_url.empty() && !b.oem_partner_name.empty())
        add_item(0, b.oem_partner_name.c_str(), open_partner_url);
    if (!b.oem_partner_support_url.empty() && !b.oem_partner_support_name.empty())
        add_item(0, b.oem_partner_support_name.c_str(), open_partner_support_url);
    add_separator();

    // Read once, so that caption and argument agree: with all windows open the item says
    // closewindows and passes 0, otherwise openwindows and 1.
    const bool all_open = status_view().all_open();
    add_item_int(0, ml_text(all_open ? "closewindows" : "openwindows").c_str(), menu_open_status_windows,
                 all_open ? 0 : 1);
    // Marks the item just added, so it must stay directly behind it. The dial-up block may later
    // move the default to one of its own entries, as the last call wins.
    set_default_item();
    add_winsettings_submenu();
    add_separator();

    add_submenu(traffic_shaping_menu(), ml_text("traffic_shaping").c_str(), nullptr);
    std::u16string speed_test_name;
    // The ini may rename the item; open_speed_test looks up its address under a separate key, so
    // the two can be set independently.
    t.global_ini.get_string(u"All", u"speed_test_name", speed_test_name);
    add_item(0, (speed_test_name.empty() ? ml_text("speed_test") : speed_test_name).c_str(), open_speed_test);
    add_item(0, ml_text("speed_guide").c_str(), open_speed_guide);
    add_separator();

    // Read anew at every showing: the branding file may have changed.
    if (t.branding_ini.get_int(branding_section, u"allow_current_connections", 1) != 0)
        add_item(0, ml_text("current_connections").c_str(), open_current_connections);
    add_item(0, ml_text("wlan_access_point").c_str(), start_virtual_wifi_setup);
    add_item(0, ml_text("analyzer_title").c_str(), open_analyzer);
    add_submenu(options_menu(), ml_text("config").c_str(), nullptr);
    add_item(0, ml_text("documentation").c_str(), open_documentation);
    if (b.oem_show_update) {
        std::u16string text = ml_text("upgrade");
        const std::u16string available = update_value(u"update_available_num");
        // Compared as numbers, not as text: minor version 10 ranks above 9, while the text "10"
        // would sort before "9". An equal or older version leaves the caption plain.
        if (!available.empty() && version_number(available) > version_number(b.version3))
            text += u" (" + available + u")";
        add_item(0, text.c_str(), open_upgrade_page);
    }
    if (t.test_allowed) add_item(skin_test_running ? greyed : 0, u"Test Skin", start_skin_test);
    // The block brings its own trailing separator, so nothing stray is left above the exit item
    // when there is no dial-up to show.
    add_dial_up_block();
    add_item(0, ml_text("exit_demon").c_str(), menu_exit);

    track(static_cast<gui::hwnd>(param));
}

// Shows one of three things: a hang-up item per live connection, otherwise a way to dial the
// phone-book entries, otherwise nothing.
void _main_menu::add_dial_up_block()
{
    ras_connection_list connections;
    _dial_menu::list_ras_connections(connections);
    if (!connections.empty()) {
        for (const ras_connection& c : connections) {
            // The handle is copied because the item's callback runs after this function has
            // returned and the connections list is gone.
            void* const handle = c.handle;
            // An ampersand in a menu text marks an access key, so a connection named "A&B" has to
            // be escaped to show in full.
            add_item(0, (ml_text("disco_ras") + u"'" + escape_menu_text(c.name) + u"'").c_str(),
                     [handle] { ras_hang_up_async(handle); });
        }
        set_default_item();
        add_separator();
        // Live connections leave the phone-book list unread, so it keeps the entries of an earlier
        // showing.
        return;
    }
    std::deque<cl::ras_entry>& entries = ras_entry_list();
    entries.clear();
    cl::ras_entry_names(entries, nullptr);
    if (entries.empty()) return;
    // A single entry gets a direct item with index 0 instead of a submenu holding one line.
    if (entries.size() == 1) {
        const std::u16string text = positional_format(ml_text("dun_connect_to"))
                                        .arg(u"'" + escape_menu_text(entries[0].name) + u"'")
                                        .str();
        add_item_int(0, text.c_str(), ras_dial_entry, 0);
    } else {
        // The dial menu is built inside this call from ras_entry_list, so the list has to be
        // filled before it.
        add_submenu(dial_menu(), ml_text("connect_to").c_str(), nullptr);
    }
    set_default_item();
    add_separator();
}

// Without an active port both pairs are grey. With an active port but no shaping, only the latency
// pair is grey, so shaping can be switched on first. Within each pair exactly one item is checked,
// because both test the same flag.
void _traffic_shaping_menu::create(void*)
{
    const bool active = status_view().any_active();
    const bool shaping = status_view().shaping_state() == 2;
    const bool favour_ping = query_latency_mode();
    const uint32_t latency_state = active && shaping ? 0 : greyed;
    const uint32_t shaping_state = active ? 0 : greyed;
    const auto latency = [](intptr_t value) { menu_set_latency(uintptr_t(value)); };
    const auto shape = [](intptr_t value) { menu_set_shaping(uintptr_t(value)); };
    add_item_int(checked_if(favour_ping) | latency_state, ml_text("favor_ping").c_str(), latency, 1);
    add_item_int(checked_if(!favour_ping) | latency_state, ml_text("favor_bandwidth").c_str(), latency, 0);
    add_separator();
    add_item_int(checked_if(shaping) | shaping_state, ml_text("enable_speed_shaping").c_str(), shape, 1);
    add_item_int(checked_if(!shaping) | shaping_state, ml_text("disable_speed_shaping").c_str(), shape, 0);
    add_item(0, ml_text("traffic_shaping_info").c_str(), open_traffic_shaping_info);
    add_separator();
    // These two depend on a port window being open, not on an active port; the console below needs
    // neither.
    const uint32_t window_state = status_view().window_asked() ? 0 : greyed;
    add_item(window_state, ml_text("calibrate").c_str(), menu_recalibrate);
    add_item(window_state, ml_text("test_pings").c_str(), menu_test_pings);
    add_item(0, ml_text("open_console").c_str(), menu_open_cmd_console);
}

void _options_menu::create(void*)
{
    add_item(0, ml_text("settings").c_str(), open_preferences);
    add_submenu(update_menu(), ml_text("program_updates").c_str(), nullptr);
    // The default of 1 checks the item when the key is absent. toggle_check_for_news reads with
    // the same default, and the two must stay equal or the first click would seem to do nothing.
    add_item(checked_if(tray().user_ini.get_int(u"update", u"check_for_news", 1) != 0),
             ml_text("check_for_news").c_str(), toggle_check_for_news);
    // Appended rather than added, so the language files are read only when the submenu is opened.
    append_submenu(languages_menu(), ml_text("select_language").c_str());
}

void _update_menu::create(void*)
{
    cl::cached_ini& user = tray().user_ini;
    add_item(checked_if(user.get_int(u"update", u"update_beta", 0) != 0), ml_text("update_beta").c_str(),
             toggle_update_beta);
    add_item(checked_if(user.get_int(u"update", u"update_settings_ini", 1) != 0),
             ml_text("update_settings_ini").c_str(), toggle_update_settings_ini);
    const std::u16string available = update_value(u"update_available_num");
    // Measured against updated_num, not against the running version as in the main menu, so this
    // item and the number beside "upgrade" can appear independently.
    if (!available.empty() && version_number(update_value(u"updated_num")) < version_number(available))
        add_item(0, (ml_text("update_skip_version") + u" " + available).c_str(), menu_skip_update_version);
    add_item(0, ml_text("check_new_version_now").c_str(), menu_check_update_now);
    add_item(0, ml_text("downgrade").c_str(), show_downgrade_window);
}

void _languages_menu::on_init_popup(gui::lparam) { create(nullptr); }

// Runs at each drop-down, possibly several times during one showing, so it clears the menu and the
// languages list itself; otherwise the names would pile up.
void _languages_menu::create(void*)
{
    clear();
    languages.clear();
    const std::u16string& dir = tray().install_dir;
    cl::ml_language_list found;
    cl::ml_load_files(dir + u"varoml.txt", dir + u"varoml_*.txt", found);
    for (const cl::ml_language& l : found.languages)
        if (!l.ids.empty()) languages.emplace_back(l.ids[0], l.name);
    if (languages.empty()) {
        // A placeholder that does nothing when chosen. The return also leaves out the translator
        // and other-languages items.
        add_item(0, ml_text("none").c_str(), [] {});
        return;
    }
    for (const auto& [id, name] : languages) {
        add_item_int(0, name.c_str(), [](intptr_t language) { menu_select_language(uintptr_t(language)); }, id);
        // The default mark shows the language in use.
        if (id == cl::ml.language_id) set_default_item();
    }
    // A language without a translator has no such text at all.
    const std::u16string translator = cl::ml.has_string(u"translator_name") ? ml_text("translator_name") : u"";
    const branding_values& b = branding();
    if (b.oem_show_translator && !translator.empty()) {
        add_separator();
        // Kept in the menu object because the click comes after this function has returned.
        // Capturing this is sound as the menu obtained from languages_menu lives for the program's
        // run.
        translator_msg = ml_text("translator_msg");
        add_item(0, (ml_text("translator") + u" " + translator).c_str(), [this] { show_translator_info(this); });
    }
    if (b.oem_show_other_languages) {
        add_separator();
        add_item(0, ml_text("other_languages").c_str(), open_other_languages_url);
    }
}

void _dial_menu::create(void*)
{
    // Stays empty if the key cannot be opened; the list then normally keeps its order and its
    // first entry becomes the default item.
    std::u16string default_name;
    cl::winreg_key key;
    if (cl::winreg_open(key, autodial_key, win::hkey_current_user, win::key_read)) {
        cl::winreg_query_string(key, u"DefaultInternet", default_name);
        cl::winreg_close(key);
    }
    std::deque<cl::ras_entry>& entries = ras_entry_list();
    if (entries.size() >= 2)
        for (size_t i = 1; i < entries.size(); ++i)
            if (entries[i].name == default_name) std::swap(entries[i], entries[0]);
    for (size_t i = 0; i < entries.size(); ++i) {
        add_item_int(0, escape_menu_text(entries[i].name).c_str(), ras_dial_entry, int(i));
        if (i == 0) set_default_item();
    }
}

}  // namespace demon
