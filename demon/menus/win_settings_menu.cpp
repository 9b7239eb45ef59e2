// win_settings_menu.cpp: the "winsettings" submenu, the per-window submenus,
// the skin list built from the skin files below the install folder, and the
// switches shared by the status windows.
#include "demon/menus/win_settings_menu.h"

#include <algorithm>

#include "common/ini/ini_file.h"
#include "common/strutil/edit.h"
#include "demon/actions/skin_actions.h"
#include "demon/main/branding.h"
#include "demon/main/status_windows.h"
#include "demon/main/tray_state.h"
#include "demon/menus/main_menu.h"
#include "demon/menus/status_commands.h"
#include "demon/system/dir_listing.h"
#include "platform/gui/menu.h"

namespace demon {

namespace {

// Builds the status windows' menus and carries out the choices made in them. Check marks come from
// the user ini, and the toggles write their new values back there. A window's submenu finds its
// port from its position in the parent menu and hands that port to the skin list, which scans the
// install folder. The list leaves its port and paths in one shared state, where
// select_skin_by_index looks up a chosen index, so an index is valid only for the list built last.
// Variants in a group submenu carry their own paths and use the group's port instead.
constexpr uint32_t greyed = gui::mf_grayed | gui::mf_disabled;
// The directory bit of the Windows file attributes. Given as both mask and value it selects
// folders; with the value 0 it selects plain files.
constexpr uint32_t attribute_directory = 16;
constexpr char16_t skin_version[] = u"tumoskin v1.0";
// Every status window's skin host gives its skins this type.
constexpr char16_t status_window_type[] = u"net";

uint32_t checked_if(bool on) { return on ? gui::mf_checked : 0; }

bool iequal(std::u16string_view a, std::u16string_view b) { return cl::to_lower_w(a) == cl::to_lower_w(b); }

std::u16string trimmed(std::u16string_view text)
{
    std::u16string s(text);
    cl::trim_w(s);
    return s;
}

// Without a bar, find gives npos and substr returns the whole name. The label is not trimmed, so
// "A |x" and "A|x" belong to different groups.
std::u16string group_label(const std::u16string& name) { return name.substr(0, name.find(u'|')); }

// "A| Red* " gives "Red*"; a name without a bar gives an empty text.
std::u16string variant_label(const std::u16string& name)
{
    const size_t bar = name.find(u'|');
    return bar == std::u16string::npos ? std::u16string() : trimmed(std::u16string_view(name).substr(bar + 1));
}

// An empty type suits every window. Otherwise one entry of the comma list must match: for "lan,
// NET" the first pass compares "lan", from moves to 4, and " NET" matches after trimming.
bool suits_status_window(const std::u16string& type)
{
    if (type.empty()) return true;
    size_t from = 0;
    for (;;) {
        const size_t comma = type.find(u',', from);
        // For the last entry comma is npos, which makes the length huge; substr cuts it at the end
        // of the text.
        if (iequal(trimmed(std::u16string_view(type).substr(from, comma - from)), status_window_type)) return true;
        if (comma == std::u16string::npos) return false;
        from = comma + 1;
    }
}

int32_t user_setting(const char16_t* key, int32_t def) { return tray().user_ini.get_int(u"All", key, def); }

// With no stored value the start-up default decides, both for the check mark and for what the
// toggle switches away from.
int32_t autohide_setting() { return user_setting(u"autohide", tray().auto_hide_default ? 1 : 0); }

}  // namespace

_win_settings_menu& win_settings_menu() { return program_menu<_win_settings_menu>(); }
_skin_selection& skin_selection_menu() { return program_menu<_skin_selection>(); }

namespace {

// The skin list's state between its build and the choice of an item.
struct skin_list_state {
    std::vector<std::u16string> paths;
    std::u16string list_window, group_window;
};

skin_list_state& skin_state()
{
    static skin_list_state state;
    return state;
}

}  // namespace

std::vector<std::u16string>& skin_list_paths() { return skin_state().paths; }
std::u16string& skin_list_window() { return skin_state().list_window; }
std::u16string& skin_group_window() { return skin_state().group_window; }

// The window submenus have to come first and in port order, because
// _skin_window_menu::on_init_popup uses its menu position as an index into the port list.
void _win_settings_menu::create(void*)
{
    clear();
    const std::vector<std::u16string> ports = status_view().port_names();
    if (!ports.empty()) {
        window_menus.clear();
        for (const std::u16string& port : ports) {
            // Each submenu is held by pointer, so growth of the vector does not move one that is
            // already attached.
            window_menus.push_back(std::make_unique<_skin_window_menu>());
            append_submenu(*window_menus.back(), port.c_str());
        }
        add_separator();
    }
    add_item(checked_if(autohide_setting() != 0), ml_text("autoopen").c_str(), toggle_autoopen);
    add_item(checked_if(user_setting(u"hide_on_fullscreen", 1) != 0), ml_text("autohide_on_fullscreen").c_str(),
             toggle_hide_on_fullscreen);
    // The default 1 has to match the one in toggle_topmost, or the first click on an absent key
    // would not flip what the check mark shows.
    add_item(checked_if(user_setting(u"topmost", 1) != 0), ml_text("topmost").c_str(), toggle_topmost);
    add_submenu(program_menu<_auto_arrange_menu>(), ml_text("autoarrange").c_str(), nullptr);
    add_submenu(program_menu<_click_through_menu>(), ml_text("click_through").c_str(), nullptr);
    add_item(checked_if(user_setting(u"window_lock", 0) != 0), ml_text("lock_position").c_str(), toggle_window_lock);
    add_separator();
    add_submenu(program_menu<_logitech_menu>(), ml_text("logitech_keyboards").c_str(), nullptr);
}

// The low word of position is this submenu's place in the parent menu. The port list is fetched
// afresh, and a position beyond its end leaves the menu as it was. The local list outlives the
// call to create, so the pointer into it stays valid there.
void _skin_window_menu::on_init_popup(gui::lparam position)
{
    const std::vector<std::u16string> ports = status_view().port_names();
    const size_t at = gui::loword(static_cast<gui::wparam>(position));
    if (at < ports.size()) create(const_cast<char16_t*>(ports[at].c_str()));
}

void _skin_window_menu::create(void* param)
{
    port_name = static_cast<const char16_t*>(param);
    bool open = false;
    const bool exists = status_view().window_state(port_name, open);
    clear();
    // The handlers capture this copy rather than the menu object, which is destroyed when the
    // parent menu rebuilds its window list.
    const std::u16string port = port_name;
    // A window that does not exist is treated like a closed one and offers to open.
    if (exists && open) add_item(0, ml_text("closewindow").c_str(), [port] { close_status_window_by_name(port); });
    else add_item(0, ml_text("openwindow").c_str(), [port] { open_status_window_by_name(port); });
    add_item(0, ml_text("defpos").c_str(), [port] { default_position_by_name(port); });
    // The pointer goes to the member, not to the local copy, so it still holds after create has
    // returned.
    add_submenu(skin_selection_menu(), ml_text("selectskin").c_str(), const_cast<char16_t*>(port_name.c_str()));
}

// Works in three passes: collect the suitable skins, make equal names distinct, then add the items
// while folding variants into groups. Throughout, paths[i] and names[i] describe the same skin, so
// whatever is removed from one must be removed from the other.
void _skin_selection::create(void* param)
{
    const std::u16string port = static_cast<const char16_t*>(param);
    clear();
    skin_list_window() = port;
    groups.clear();
    std::vector<std::u16string>& paths = skin_list_paths();
    paths.clear();

    const std::u16string& install = tray().install_dir;
    std::vector<std::u16string> folders;
    // If the folders cannot be listed, the menu stays empty and the path list is already cleared.
    if (!cl::get_dir(folders, install + u"*.*", attribute_directory, attribute_directory)) return;
    std::vector<std::u16string> names;
    for (const std::u16string& folder : folders) {
        std::vector<std::u16string> files;
        if (!cl::get_dir(files, install + folder + u"\\*.ini", attribute_directory, 0)) continue;
        for (const std::u16string& file : files) {
            cl::ini_file skin;
            skin.set_file(install + folder + u"\\" + file, false);
            std::u16string type, version, name;
            skin.get_string(u"All", u"Type", type);
            skin.get_string(u"All", u"Version", version);
            skin.get_string(u"All", u"Name", name);
            // A missing Version reads as empty and fails here, which keeps unrelated ini files
            // out; a missing Type passes.
            if (!iequal(version, skin_version) || !suits_status_window(type)) continue;
            paths.push_back(folder + u"\\" + file);
            // A skin without a name is shown by its path, such as x\blue.ini.
            names.push_back(name.empty() ? paths.back() : name);
        }
    }
    // Skins of the same name are told apart by their files.
    for (size_t i = 0; i < names.size(); ++i) {
        // This has to be a copy, since the inner loop rewrites names[i] itself while still
        // comparing against the old name.
        const std::u16string name = names[i];
        bool twice = false;
        for (size_t j = 0; j < names.size(); ++j) twice |= j != i && names[j] == name;
        if (!twice) continue;
        for (size_t k = 0; k < names.size(); ++k)
            if (names[k] == name) {
                const bool bar = name.find(u'|') != std::u16string::npos;
                // Two skins "Dark" become "Dark  (x\dark.ini)" and "Dark  (y\dark.ini)". Two skins
                // "A|Red" become "A  (x\red.ini); Red" and its twin; the bar is gone, so they are
                // listed singly and not grouped.
                names[k] = group_label(name) + u"  (" + paths[k] + u")" + (bar ? u"; " + variant_label(name) : u"");
            }
    }

    add_item(0, ml_text("preview_skins").c_str(), open_preview_skins_url);
    add_separator();
    std::u16string current = status_view().skin_file(port);
    // The paths in the list are relative to the install folder, so the current one is cut to the
    // same form. A skin from elsewhere keeps its full path.
    if (current.compare(0, install.size(), install) == 0) current.erase(0, install.size());

    for (size_t i = 0; i < names.size(); ++i) {
        const std::u16string& name = names[i];
        const auto select = [](intptr_t index) { select_skin_by_index(index); };
        if (name.find(u'|') == std::u16string::npos) {
            add_item_int(0, name.c_str(), select, int(i));
            if (iequal(paths[i], current)) set_default_item();
            continue;
        }
        const std::u16string label = group_label(name);
        auto group = std::make_unique<skin_sub_menu>();
        group->values.push_back(paths[i]);
        group->labels.push_back(variant_label(name));
        bool is_current = iequal(paths[i], current);
        // Collects the later variants of the same group and removes them from both lists. Only
        // entries after i are erased, so the reference name and the indexes of items already added
        // stay valid. With A|Blue, Dark, A|Red, the third entry goes, and any skin after it moves
        // down before it gets its own index.
        for (size_t j = i + 1; j < names.size();) {
            if (names[j].find(u'|') == std::u16string::npos || group_label(names[j]) != label) {
                ++j;
                continue;
            }
            group->values.push_back(paths[j]);
            group->labels.push_back(variant_label(names[j]));
            is_current |= iequal(paths[j], current);
            // After an erase the next entry stands at j, so j is not advanced here.
            paths.erase(paths.begin() + std::ptrdiff_t(j));
            names.erase(names.begin() + std::ptrdiff_t(j));
        }
        if (group->values.size() == 1) {
            // A lone variant needs no submenu: "B|Green*" becomes the item "B Green". Its path is
            // still at index i, so the ordinary index handler serves it.
            std::u16string variant = group->labels[0];
            if (!variant.empty() && variant.back() == u'*') variant.pop_back();
            add_item_int(0, (label + u" " + variant).c_str(), select, int(i));
        } else {
            // groups takes ownership before the submenu is attached, so the menu object outlives
            // this loop.
            groups.push_back(std::move(group));
            add_submenu(*groups.back(), label.c_str(), new skin_group_param{port, current});
        }
        // If the current skin is one of several variants, the group item is marked here and the
        // variant itself in the submenu.
        if (is_current) set_default_item();
    }
    if (names.empty()) add_item(greyed, ml_text("none").c_str(), [] {});
    add_separator();
    add_item(0, ml_text("download_more_skins").c_str(), open_download_skins_url);
    add_item(0, ml_text("make_own_skin").c_str(), open_make_own_skin_url);
}

void skin_sub_menu::create(void* param)
{
    const std::unique_ptr<skin_group_param> group(static_cast<skin_group_param*>(param));
    // Must be set before a variant can be chosen, because skin_sub_menu_choice receives only the
    // path and takes the port from here.
    skin_group_window() = group->port_name;
    clear();
    for (size_t i = 0; i < values.size(); ++i) {
        // The path itself is captured, not an index, since the shared list keeps only the first
        // path of each group.
        const std::u16string path = values[i];
        add_item(0, labels[i].c_str(), [path] { skin_sub_menu_choice(path); });
        if (iequal(path, group->current_skin)) set_default_item();
    }
    // The menu keeps its own copies of the texts.
    labels.clear();
}

void _auto_arrange_menu::create(void*)
{
    // Bit 0 means on and bit 1 means the top side: 3 is top, 1 is bottom, 0 and 2 are off. An
    // absent key counts as 1. The "off" item stores v & 2, so 3 becomes 2 and 1 becomes 0.
    const int32_t v = user_setting(u"autoarrange", 1);
    const auto arrange = [](intptr_t value) { set_auto_arrange(int32_t(value)); };
    add_item_int(checked_if((v & 3) == 3), ml_text("auto_arrange_top").c_str(), arrange, 3);
    add_item_int(checked_if((v & 3) == 1), ml_text("auto_arrange_bottom").c_str(), arrange, 1);
    // Off keeps the side, so that switching on again restores it.
    add_item_int(checked_if((v & 1) == 0), ml_text("off").c_str(), arrange, v & 2);
}

void _click_through_menu::create(void*)
{
    // The three modes exclude each other; a stored value outside 0 to 2 leaves all three
    // unchecked.
    const int32_t c = user_setting(u"click_through", 0);
    add_item_int(checked_if(c == 0), ml_text("off").c_str(), set_click_through, 0);
    add_item_int(checked_if(c == 1), ml_text("click_through").c_str(), set_click_through, 1);
    add_item_int(checked_if(c == 2), ml_text("click_through_auto").c_str(), set_click_through, 2);
}

void _logitech_menu::create(void*)
{
    add_item(0, ml_text("detect_logitech").c_str(), [] {});
    add_item(0, ml_text("logitech_help").c_str(), open_logitech_help_url);
}

// An index outside the list is ignored. The paths are cleared only after the reload call, which is
// given an element of that list, and from then on no index is valid until the list is built again.
void select_skin_by_index(intptr_t index)
{
    std::vector<std::u16string>& paths = skin_list_paths();
    if (index >= 0 && size_t(index) < paths.size()) reload_status_window(skin_list_window(), paths[size_t(index)]);
    paths.clear();
}

void skin_sub_menu_choice(const std::u16string& skin_path) { reload_status_window(skin_group_window(), skin_path); }

// Both the running value and the ini are set first, because apply_click_through_all is not told
// the mode.
void set_click_through(intptr_t mode)
{
    window_settings().click_through = int32_t(mode);
    tray().user_ini.set_int(u"All", u"click_through", int32_t(mode), true);
    apply_click_through_all();
}

// The new value also goes to the global ini as last_autohide, and set_auto_hide_all passes it on
// to the windows at once.
void toggle_autoopen()
{
    const int32_t a = autohide_setting() != 0 ? 0 : 1;
    tray().user_ini.set_int(u"All", u"autohide", a, true);
    tray().global_ini.set_int(u"All", u"last_autohide", a, true);
    set_auto_hide_all(a != 0);
}

void toggle_hide_on_fullscreen()
{
    // Flips the running value, not the stored one; the ini is then brought in line, as the menu
    // reads its check mark from there.
    const bool on = !window_settings().hide_on_fullscreen;
    window_settings().hide_on_fullscreen = on;
    tray().user_ini.set_int(u"All", u"hide_on_fullscreen", on ? 1 : 0, true);
}

void toggle_topmost()
{
    // A stored 0 turns into 1, and any other value, or none, into 0.
    const bool on = user_setting(u"topmost", 1) == 0;
    tray().user_ini.set_int(u"All", u"topmost", on ? 1 : 0, true);
    apply_topmost_all(on);
}

void toggle_window_lock()
{
    // Starts from the running value too, and stores the result for the next check mark.
    const bool on = !window_settings().window_lock;
    window_settings().window_lock = on;
    tray().user_ini.set_int(u"All", u"window_lock", on ? 1 : 0, true);
}

}  // namespace demon
