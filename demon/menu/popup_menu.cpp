// popup_menu.cpp: building, clearing and tracking the popup menus, and the
// message hook that dispatches their commands.
#include "demon/menu/popup_menu.h"

#include <algorithm>
#include <iterator>

#include "platform/gui/menu.h"
#include "platform/gui/window_system.h"

namespace cl {

std::atomic<uint32_t> next_item_id{0};

std::vector<popup_menu_item>& popup_menu_items()
{
    static std::vector<popup_menu_item> items;
    return items;
}

popup_menu::popup_menu() : menu(gui::create_popup_menu())
{
    // The item list is made before any menu is complete, so that it ends
    // after every menu: a program-lifetime menu still holding the items of
    // a dismissed showing empties itself at exit.
    popup_menu_items();
}

popup_menu::~popup_menu()
{
    clear();
    gui::destroy_menu(menu);
    if (owner) owner->remove_msg_hook(this);
}

gui::lresult popup_menu::handle(uint32_t message, gui::wparam w, gui::lparam l, bool& handled)
{
    auto& items = popup_menu_items();
    if (message == gui::wm_initmenupopup) {
        for (const popup_menu_item& item : items)
            if (reinterpret_cast<gui::wparam>(item.owner->menu) == w) {
                // It may rebuild that menu and so change the list: stop here.
                item.owner->on_init_popup(l);
                break;
            }
        return 0;
    }
    if (message != gui::wm_command) return 0;
    const uint16_t id = gui::loword(w);
    for (const popup_menu_item& item : items)
        if (item.id == id) {
            // The callback may empty the list and with it its own entry: it
            // runs from a copy.
            const std::function<void()> callback = item.callback;
            if (callback) callback();
            break;
        }
    clear_all();
    handled = true;
    return 0;
}

const char16_t* popup_menu::store_text(const char16_t* text)
{
    texts.emplace_back(text ? text : u"");
    return texts.back().c_str();
}

uint16_t popup_menu::take_id() { return uint16_t(next_item_id.fetch_add(1) & 0xFFFF); }

void popup_menu::add_item(uint32_t flags, const char16_t* text, std::function<void()> callback)
{
    const char16_t* stored = store_text(text);
    const uint16_t id = take_id();
    popup_menu_items().push_back(popup_menu_item{this, std::move(callback), id});
    gui::append_menu_w(menu, flags, id, stored);
}

void popup_menu::add_item_ptr(uint32_t flags, const char16_t* text, void (*function)(void*), void* argument)
{
    add_item(flags, text, [function, argument] { function(argument); });
}

void popup_menu::add_item_int(uint32_t flags, const char16_t* text, void (*function)(intptr_t), int argument)
{
    add_item(flags, text, [function, argument] { function(intptr_t(argument)); });
}

void popup_menu::add_item_fn(uint32_t flags, const char16_t* text, const std::function<void()>& callback)
{
    add_item(flags, text, callback);
}

void popup_menu::add_submenu(popup_menu& submenu, const char16_t* text, void* param)
{
    submenu.create(param);
    append_submenu(submenu, text);
}

void popup_menu::append_submenu(popup_menu& submenu, const char16_t* text)
{
    const char16_t* stored = store_text(text);
    const uint16_t id = take_id();
    popup_menu_items().push_back(popup_menu_item{&submenu, {}, id});
    gui::append_menu_w(menu, gui::mf_popup, reinterpret_cast<uintptr_t>(submenu.menu), stored);
}

void popup_menu::add_separator() { gui::append_menu_w(menu, gui::mf_separator, 0, nullptr); }

void popup_menu::set_default_item()
{
    gui::set_menu_default_item(menu, uint32_t(gui::get_menu_item_count(menu) - 1), 1);
}

void popup_menu::clear()
{
    for (int32_t at = gui::get_menu_item_count(menu) - 1; at >= 0; --at)
        gui::remove_menu(menu, uint32_t(at), gui::mf_byposition);
    auto& items = popup_menu_items();
    // Callbacks are destroyed after the list is consistent again: a
    // callback's captures may themselves own menus.
    std::vector<popup_menu_item> gone;
    auto keep = std::stable_partition(items.begin(), items.end(),
                                      [this](const popup_menu_item& item) { return item.owner != this; });
    std::move(keep, items.end(), std::back_inserter(gone));
    items.erase(keep, items.end());
    texts.clear();
}

void popup_menu::clear_all()
{
    auto& items = popup_menu_items();
    while (!items.empty()) items.back().owner->clear();
}

void popup_menu::track(gui::hwnd owner_window)
{
    gui::point at;
    gui::get_cursor_pos(&at);
    gui::set_foreground_window(owner_window);
    uint32_t flags = gui::get_system_metrics(gui::sm_menudropalignment) != 0
                         ? gui::tpm_rightalign | gui::tpm_hornegani
                         : gui::tpm_leftalign | gui::tpm_horposanimation;
    uint32_t layout = 0;
    if (gui::get_process_default_layout(&layout) && layout == gui::layout_rtl) flags |= gui::tpm_layoutrtl;
    gui::track_popup_menu(menu, flags, at.x, at.y, 0, owner_window, nullptr);
    gui::post_message_w(owner_window, gui::wm_null, 0, 0);
}

void register_popup_menu_hooks(popup_menu& menu, window& main_window)
{
    main_window.add_msg_hook(&menu, gui::wm_initmenupopup);
    main_window.add_msg_hook(&menu, gui::wm_command);
}

}  // namespace cl
