// main_menu.h: the tray icon's context menu and its submenus traffic
// shaping, options, program updates, languages and dial-up, built afresh at
// every showing from the settings, the driver and the status windows.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/net/dial_up.h"
#include "demon/menu/popup_menu.h"
#include "demon/system/dial_menu.h"
#include "platform/gui/window_types.h"

namespace demon {

class _win_settings_menu;

class _main_menu : public cl::popup_menu {
public:
    // param: the owner window (gui::hwnd); builds the menu and tracks it
    // at the cursor, returning when it closes.
    void create(void* param) override;
    void add_winsettings_submenu();

private:
    void add_dial_up_block();
};

class _traffic_shaping_menu : public cl::popup_menu {
public:
    void create(void* param) override;
};

class _options_menu : public cl::popup_menu {
public:
    void create(void* param) override;
};

class _update_menu : public cl::popup_menu {
public:
    void create(void* param) override;
};

class _languages_menu : public cl::popup_menu {
public:
    // Fills itself each time it drops down.
    void on_init_popup(gui::lparam position) override;
    void create(void* param) override;

    std::vector<std::pair<uint16_t, std::u16string>> languages;   // id, name
    std::u16string translator_msg;
};

// One menu of the type for the program's run.
template <class menu_type>
menu_type& program_menu()
{
    static menu_type menu;
    return menu;
}

// The menus, one of each for the program's run.
_main_menu& main_popup_menu();
_traffic_shaping_menu& traffic_shaping_menu();
_options_menu& options_menu();
_update_menu& update_menu();
_languages_menu& languages_menu();
_dial_menu& dial_menu();

// The main menu at the cursor of the owner window; 0.
int show_main_menu(gui::hwnd owner);

// The phone-book entries as the tray menu read them last; the dial-up items
// index them.
std::deque<cl::ras_entry>& ras_entry_list();

// What the menus read of the status-window list: the list's own answers
// unless a test gives others.
struct status_window_view {
    std::function<bool()> all_open;
    std::function<bool()> any_active;
    std::function<int32_t()> shaping_state;
    std::function<bool()> window_asked;
    // The port names of the windows, in list order (a copy taken under the
    // list's lock).
    std::function<std::vector<std::u16string>()> port_names;
    // Whether the port's window exists and is shown.
    std::function<bool(std::u16string_view port, bool& open)> window_state;
    // The skin file of the port's window as its settings keep it.
    std::function<std::u16string(std::u16string_view port)> skin_file;
};
status_window_view& status_view();
// Back to the list's own answers.
void reset_status_view();

}  // namespace demon
