// win_settings_menu.h: the tray menu's "winsettings" submenu: one submenu
// per status window (open or close, default place, skin list), the skin
// list with its variant groups, and the switches shared by every window.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "demon/menu/popup_menu.h"

namespace demon {

class _skin_window_menu : public cl::popup_menu {
public:
    // Position in "winsettings", which lists the windows first.
    void on_init_popup(gui::lparam position) override;
    // param: the port name (const char16_t*).
    void create(void* param) override;

    std::u16string port_name;
};

class skin_sub_menu : public cl::popup_menu {
public:
    // param: a heap group_param, freed here.
    void create(void* param) override;

    std::vector<std::u16string> values, labels;
};

// What a skin group submenu is built with.
struct skin_group_param {
    std::u16string port_name, current_skin;
};

class _skin_selection : public cl::popup_menu {
public:
    // param: the port name (const char16_t*).
    void create(void* param) override;

    std::vector<std::unique_ptr<skin_sub_menu>> groups;
};

class _auto_arrange_menu : public cl::popup_menu {
public:
    void create(void* param) override;
};

class _click_through_menu : public cl::popup_menu {
public:
    void create(void* param) override;
};

class _logitech_menu : public cl::popup_menu {
public:
    void create(void* param) override;
};

class _win_settings_menu : public cl::popup_menu {
public:
    void create(void* param) override;

    std::vector<std::unique_ptr<_skin_window_menu>> window_menus;
};

_win_settings_menu& win_settings_menu();
_skin_selection& skin_selection_menu();

// The skin list as built last: paths relative to the install folder, and
// the ports the list and the last group were built for.
std::vector<std::u16string>& skin_list_paths();
std::u16string& skin_list_window();
std::u16string& skin_group_window();

void select_skin_by_index(intptr_t index);
void skin_sub_menu_choice(const std::u16string& skin_path);
void set_click_through(intptr_t mode);
void toggle_autoopen();
void toggle_hide_on_fullscreen();
void toggle_topmost();
void toggle_window_lock();

}  // namespace demon
