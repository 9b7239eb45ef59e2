// menu.cpp: the process's popup menus (handles are keys into a table of
// their own, so a stale handle is refused) and the menu loop on the
// headless screen, which follows the script a test gave it.
#include "platform/gui/menu.h"

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/gui/headless_menu.h"
#include "platform/gui/menu_internal.h"
#include "platform/gui/window_state.h"
#include "platform/gui/window_system.h"
#include "platform/win32/sync/win_error.h"

namespace gui {

namespace {

// Keeps menus as lists of items in one locked table and runs a popup over them. The building calls
// edit the table under its lock; tracking takes the lock to look up the menu and the next script
// entry and, at the end, to store a record. In between it goes through the interactive loop or
// follow_script, which work on copies of the items, because messages sent to the owner may lead
// back into these calls. A submenu is tied to its parent only by the key in the parent's item.
constexpr uint32_t error_invalid_menu_handle = 1401;
constexpr uint32_t error_menu_item_not_found = 1456;
constexpr size_t max_records = 64;

struct menu_item {
    uint32_t flags = 0;
    uintptr_t id = 0;   // command id, or the submenu's handle for mf_popup
    std::u16string text;
};

struct menu_data {
    std::vector<menu_item> items;
    int32_t default_position = -1;
};

// One lock guards all the fields below. It is not recursive, so no function here may hold it while
// calling another that takes it or while sending a message.
struct menu_table {
    std::mutex lock;
    std::map<uintptr_t, menu_data> menus;
    // Counts up and is not reset, so the key of a destroyed menu is not given out again.
    uintptr_t next_key = 0x20010;
    std::deque<std::vector<std::u16string>> script;
    std::deque<menu_track_record> records;
    int32_t drop_alignment = 0;
    uint32_t layout = 0;
    bool interactive = false;
};

menu_table& table()
{
    static menu_table* t = new menu_table;   // menus may outlive static destruction
    return *t;
}

// The caller must hold the lock, and may use the pointer only while it does: another thread could
// erase the entry afterwards. An unknown handle sets the last error, so callers just return their
// failure value.
menu_data* find_menu(menu_table& t, hmenu menu)
{
    auto it = t.menus.find(reinterpret_cast<uintptr_t>(menu));
    if (it == t.menus.end()) {
        win::set_last_error(error_invalid_menu_handle);
        return nullptr;
    }
    return &it->second;
}

}  // namespace

namespace detail {

// Copies the items under the lock so that drawing and recording can go on without it. A stale
// handle gives an empty list, the same as a menu without items, but with the last error set.
std::vector<menu_item_record> menu_snapshot(hmenu menu)
{
    menu_table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    std::vector<menu_item_record> out;
    const menu_data* m = find_menu(t, menu);
    if (!m) return out;
    for (size_t i = 0; i < m->items.size(); ++i) {
        const menu_item& item = m->items[i];
        menu_item_record r;
        r.text = item.text;
        r.separator = (item.flags & mf_separator) != 0;
        r.checked = (item.flags & mf_checked) != 0;
        r.grayed = (item.flags & (mf_grayed | mf_disabled)) != 0;
        r.popup = (item.flags & mf_popup) != 0;
        r.is_default = int32_t(i) == m->default_position;
        out.push_back(std::move(r));
    }
    return out;
}

// Looks at the table as it is now, not at a snapshot, so a position past the end of a menu that
// has shrunk since its snapshot fails.
bool menu_item_id(hmenu menu, size_t position, uintptr_t& id)
{
    menu_table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    const menu_data* m = find_menu(t, menu);
    if (!m || position >= m->items.size()) return false;
    id = m->items[position].id;
    return true;
}

}  // namespace detail

namespace {

// The item of a menu with a text: its position, or -1.
int32_t find_text(hmenu menu, const std::u16string& text, menu_item& found)
{
    menu_table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    const menu_data* m = find_menu(t, menu);
    if (!m) return -1;
    for (size_t i = 0; i < m->items.size(); ++i)
        if (!(m->items[i].flags & mf_separator) && m->items[i].text == text) {
            found = m->items[i];
            return int32_t(i);
        }
    return -1;
}

}  // namespace

hmenu create_popup_menu()
{
    menu_table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    const uintptr_t key = t.next_key++;
    t.menus[key];
    return reinterpret_cast<hmenu>(key);
}

bool append_menu_w(hmenu menu, uint32_t flags, uintptr_t id, const char16_t* text)
{
    menu_table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    menu_data* m = find_menu(t, menu);
    if (!m) return false;
    // For a popup the id must already be a menu's key and not this menu's own; the handle is
    // stored as the item's id.
    if ((flags & mf_popup) && (!t.menus.count(id) || id == reinterpret_cast<uintptr_t>(menu))) {
        win::set_last_error(error_invalid_menu_handle);
        return false;
    }
    menu_item item;
    item.flags = flags;
    item.id = (flags & mf_separator) ? 0 : id;
    if (text && !(flags & mf_separator)) item.text = text;
    m->items.push_back(std::move(item));
    return true;
}

bool remove_menu(hmenu menu, uint32_t item, uint32_t flags)
{
    menu_table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    menu_data* m = find_menu(t, menu);
    if (!m) return false;
    // One past the end stands for not found, so both ways of addressing share the check below.
    size_t at = m->items.size();
    if (flags & mf_byposition) {
        at = item;
    } else {
        // A popup's id is a submenu key, not a command, so it can't be matched here.
        for (size_t i = 0; i < m->items.size(); ++i)
            if (!(m->items[i].flags & mf_popup) && m->items[i].id == item) at = i;
    }
    if (at >= m->items.size()) {
        win::set_last_error(error_menu_item_not_found);
        return false;
    }
    m->items.erase(m->items.begin() + ptrdiff_t(at));
    // The default is kept as a position and has to follow its item: with default 3, removing item
    // 1 makes it 2, removing item 3 clears it and removing item 5 leaves it alone.
    if (m->default_position == int32_t(at))
        m->default_position = -1;
    else if (m->default_position > int32_t(at))
        --m->default_position;
    return true;
}

bool set_menu_default_item(hmenu menu, uint32_t item, uint32_t by_position)
{
    menu_table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    menu_data* m = find_menu(t, menu);
    if (!m) return false;
    if (item == 0xFFFFFFFF) {
        m->default_position = -1;
        return true;
    }
    if (by_position) {
        if (item >= m->items.size()) {
            win::set_last_error(error_menu_item_not_found);
            return false;
        }
        m->default_position = int32_t(item);
        return true;
    }
    for (size_t i = 0; i < m->items.size(); ++i)
        if (!(m->items[i].flags & (mf_popup | mf_separator)) && m->items[i].id == item) {
            m->default_position = int32_t(i);
            return true;
        }
    win::set_last_error(error_menu_item_not_found);
    return false;
}

int32_t get_menu_item_count(hmenu menu)
{
    menu_table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    const menu_data* m = find_menu(t, menu);
    return m ? int32_t(m->items.size()) : -1;
}

bool destroy_menu(hmenu menu)
{
    // A destroyed menu takes its submenus along, as the system's does.
    std::vector<uintptr_t> doomed{reinterpret_cast<uintptr_t>(menu)};
    menu_table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    if (!find_menu(t, menu)) return false;
    while (!doomed.empty()) {
        const uintptr_t key = doomed.back();
        doomed.pop_back();
        auto it = t.menus.find(key);
        // A submenu reached twice, shared by two items or part of a cycle, is already gone the
        // second time, which also ends the walk.
        if (it == t.menus.end()) continue;
        // The children are queued before the erase frees the items that name them.
        for (const menu_item& item : it->second.items)
            if (item.flags & mf_popup) doomed.push_back(item.id);
        t.menus.erase(it);
    }
    return true;
}

namespace {
void follow_script(hmenu menu, const std::vector<std::u16string>& path, hwnd owner, bool notify,
                   menu_track_record& record);
}  // namespace

int32_t track_popup_menu(hmenu menu, uint32_t flags, int32_t x, int32_t y, int32_t, hwnd owner, const rect*)
{
    std::vector<std::u16string> path;
    bool interactive = false;
    // Refused before the table is touched, so a bad owner uses up no script entry and leaves no
    // record.
    if (!is_window(owner)) {
        win::set_last_error(error_invalid_window_handle);
        return 0;
    }
    {
        menu_table& t = table();
        std::lock_guard<std::mutex> guard(t.lock);
        if (!find_menu(t, menu)) return 0;
        interactive = t.interactive || detail::backend_active();
        if (!t.script.empty()) {
            // The entry is taken whether or not the loop is interactive; with no script left the
            // path stays empty and follow_script chooses nothing.
            path = std::move(t.script.front());
            t.script.pop_front();
        }
    }
    const bool notify = !(flags & tpm_nonotify);
    menu_track_record record;
    record.flags = flags;
    record.at = point{x, y};
    record.owner = owner;
    if (interactive)
        record.chosen = detail::run_menu_loop(menu, flags, record.at, owner, notify, record);
    else
        follow_script(menu, path, owner, notify, record);
    const uint32_t chosen = record.chosen;
    {
        menu_table& t = table();
        std::lock_guard<std::mutex> guard(t.lock);
        // Stored before the closing message goes out, so a handler that asks for the tracks finds
        // this one. The 65th record pushes out the oldest.
        t.records.push_back(std::move(record));
        if (t.records.size() > max_records) t.records.pop_front();
    }
    if (notify) send_message_w(owner, wm_exitmenuloop, 1, 0);
    // With tpm_returncmd, 0 means nothing was chosen; without it the result is 1 even then, and
    // with tpm_nonotify the choice is found only in the record.
    if (flags & tpm_returncmd) return int32_t(chosen);
    if (chosen && notify) post_message_w(owner, wm_command, chosen & 0xFFFF, 0);
    return 1;
}

namespace {

// Walks the path one text per step: {"View", "Zoom"} opens View and chooses Zoom. Nothing is
// chosen when a text is missing, an item is greyed, the path ends on a submenu or goes on past a
// plain item.
void follow_script(hmenu menu, const std::vector<std::u16string>& path, hwnd owner, bool notify,
                   menu_track_record& record)
{
    if (notify) send_message_w(owner, wm_initmenupopup, reinterpret_cast<wparam>(menu), 0);
    // Taken after the message, so that what the owner changes in its handler is in the record.
    record.items = detail::menu_snapshot(menu);

    // Opens the submenus the path names and takes its last item.
    hmenu current = menu;
    std::vector<menu_item_record>* shown = &record.items;
    uint32_t chosen = 0;
    for (size_t step = 0; step < path.size(); ++step) {
        menu_item item;
        const int32_t at = find_text(current, path[step], item);
        if (at < 0 || (item.flags & (mf_grayed | mf_disabled))) break;
        const bool last = step + 1 == path.size();
        if (item.flags & mf_popup) {
            if (last) break;
            const hmenu sub = reinterpret_cast<hmenu>(item.id);
            if (notify) send_message_w(owner, wm_initmenupopup, reinterpret_cast<wparam>(sub), lparam(at));
            menu_item_record& r = (*shown)[size_t(at)];
            r.opened = true;
            r.submenu = detail::menu_snapshot(sub);
            // Points into the record itself, so deeper submenus nest inside their parent's entry.
            shown = &r.submenu;
            current = sub;
            continue;
        }
        if (last) chosen = uint32_t(item.id);
        break;
    }
    record.chosen = chosen;
}

}  // namespace

bool get_process_default_layout(uint32_t* layout)
{
    if (!layout) {
        win::set_last_error(win::error_invalid_parameter);
        return false;
    }
    menu_table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    *layout = t.layout;
    return true;
}

bool set_process_default_layout(uint32_t layout)
{
    if (layout & ~layout_rtl) {
        win::set_last_error(win::error_invalid_parameter);
        return false;
    }
    menu_table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    t.layout = layout;
    return true;
}

void headless_menu_script(std::vector<std::vector<std::u16string>> tracks)
{
    menu_table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    t.script.assign(std::make_move_iterator(tracks.begin()), std::make_move_iterator(tracks.end()));
}

std::vector<menu_track_record> headless_menu_tracks()
{
    menu_table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    return {t.records.begin(), t.records.end()};
}

void headless_set_menu_drop_alignment(int32_t value)
{
    menu_table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    t.drop_alignment = value;
}

// Menus and the key counter stay, so handles made before a reset still work.
void headless_menu_reset()
{
    menu_table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    t.script.clear();
    t.records.clear();
    t.drop_alignment = 0;
    t.layout = 0;
    t.interactive = false;
    headless_message_box_interactive(false);
}

void headless_menu_interactive(bool on)
{
    menu_table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    t.interactive = on;
}

namespace detail {

int32_t menu_drop_alignment()
{
    menu_table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    return t.drop_alignment;
}

}  // namespace detail

}  // namespace gui
