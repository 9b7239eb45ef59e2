// popup_menu.h: the tray program's popup menus: each menu object owns one
// system popup menu and gives every item a function object; one
// process-wide list maps item ids to callbacks, so a single message hook on
// the main window serves every menu.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "common/window/taskbar_icon.h"
#include "common/window/window.h"
#include "platform/gui/window_types.h"

namespace cl {

class popup_menu;

// One entry of the process-wide item list. owner is the menu that holds a
// plain item, or the submenu itself for a submenu entry (whose callback is
// empty).
struct popup_menu_item {
    popup_menu* owner = nullptr;
    std::function<void()> callback;
    uint16_t id = 0;
};

// The entries of every menu, in the order they were added. Used on the UI
// thread only.
std::vector<popup_menu_item>& popup_menu_items();
// Ids come from here: the low 16 bits of the value before each increment.
extern std::atomic<uint32_t> next_item_id;

class popup_menu : public msg_hook {
public:
    popup_menu();
    ~popup_menu() override;
    popup_menu(const popup_menu&) = delete;
    popup_menu& operator=(const popup_menu&) = delete;

    // WM_INITMENUPOPUP lets the menu that drops down fill itself (not
    // handled); WM_COMMAND runs the chosen item's callback, then empties
    // every menu (handled).
    gui::lresult handle(uint32_t message, gui::wparam w, gui::lparam l, bool& handled) override;
    // The menu is about to drop down; position's low word is its place in
    // the parent menu.
    virtual void on_init_popup(gui::lparam position) {}
    // Fills the menu; each menu gives the parameter its own meaning.
    virtual void create(void* param) = 0;

    // flags: 0, gui::mf_checked, gui::mf_grayed | gui::mf_disabled, or
    // combinations.
    void add_item(uint32_t flags, const char16_t* text, std::function<void()> callback);
    void add_item_ptr(uint32_t flags, const char16_t* text, void (*function)(void*), void* argument);
    void add_item_int(uint32_t flags, const char16_t* text, void (*function)(intptr_t), int argument);
    void add_item_fn(uint32_t flags, const char16_t* text, const std::function<void()>& callback);
    // Builds the submenu (create with param) before appending it.
    void add_submenu(popup_menu& submenu, const char16_t* text, void* param);
    // Appends the submenu as it is; it fills itself when it drops down.
    void append_submenu(popup_menu& submenu, const char16_t* text);
    void add_separator();
    // The last appended item becomes the default (bold) one.
    void set_default_item();
    // Takes this menu's items out (submenus stay alive) and drops its entries.
    void clear();
    // Empties every menu that has entries in the list.
    static void clear_all();
    // Shows the menu at the cursor, modal, with owner receiving its messages.
    void track(gui::hwnd owner_window);

    gui::hmenu menu_handle() const { return menu; }

private:
    // The menu's own copy of a text, valid as long as the item exists.
    const char16_t* store_text(const char16_t* text);
    uint16_t take_id();

    gui::hmenu menu = nullptr;
    std::deque<std::u16string> texts;
};

// Registers the menu on the window for WM_INITMENUPOPUP and then WM_COMMAND.
void register_popup_menu_hooks(popup_menu& menu, window& main_window);

}  // namespace cl
