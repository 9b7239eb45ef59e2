// status_windows.cpp: the status-window list: one skinned window per port,
// in the order the ports appeared; lookups, opening and closing, the
// windows made, replaced and updated as the driver's records ask, the
// window settings, the display refresh and the queries of the ports.
#include "demon/main/status_windows.h"

#include <algorithm>
#include <set>

#include "common/ini/cached_ini.h"
#include "common/strutil/edit.h"
#include "common/timer/global_timers.h"
#include "demon/messages/calibration_advice.h"
#include "demon/messages/user_messages.h"
#include "demon/main/tray_skin_helper.h"
#include "demon/main/tray_state.h"
#include "demon/pages/file_utilities.h"
#include "dll/skin/disp_element.h"
#include "dll/skin/failed_skins.h"
#include "platform/win32/sync/time.h"

namespace demon {

namespace {

// Holds the process-wide list of skinned windows and carries out what the ports, the menus and the
// automation calls ask of them. Functions that load, open or close windows first take shared
// references under the list's lock and then work without it. A new port's record is marked
// pending, add_status_window later builds its window and turns the mark into a list entry, and
// update_status_windows compares the wished state in each record with the one last carried out.
// Functions ending in _locked use the list directly and need the caller to hold the lock.
struct window_list {
    std::vector<window_ref> windows;
    // Records whose window's creation is posted and not yet done.
    std::set<const uint8_t*> pending;
};

// Takes no lock itself: every caller must hold status_window_list_lock() for as long as it uses
// the reference.
window_list& list()
{
    static window_list l;
    return l;
}

std::atomic<bool> port_window_open{false};
std::atomic<void (*)()> calibration_advice{&show_calibration_advice};
std::atomic<reload_observer> reload_watch{nullptr};

web::stat_info* record_of(uint8_t* record) { return reinterpret_cast<web::stat_info*>(record); }

// The port name of a record without its trailing MAC address; never read
// past the record's end.
std::u16string port_name_of(const uint8_t* record)
{
    const auto* r = reinterpret_cast<const web::stat_info*>(record);
    const std::u16string_view whole(r->conn_name, std::size(r->conn_name));
    // A name that fills the whole array has no terminator; find then gives npos and substr keeps
    // the full array.
    return strip_trailing_mac(whole.substr(0, whole.find(u'\0')));
}

std::unique_ptr<skin::skin_helper> new_helper() { return std::make_unique<tray_skin_helper>(); }

// The skins that failed to load for a port: every pass over the ports
// tries an unshown port again, and the loader parses a failed skin again
// only once a file it read changed.
skin::failed_skins& failed_port_skins()
{
    // Shared by the windows add_status_window makes, and emptied by clear_status_windows.
    static skin::failed_skins failures;
    return failures;
}

}  // namespace

std::mutex& status_window_list_lock()
{
    static std::mutex lock;
    return lock;
}

// The copied references keep the windows alive while the caller visits them, even if another
// thread takes them out of the list meanwhile. The copy does not follow later changes.
std::vector<window_ref> status_windows_copy()
{
    std::lock_guard<std::mutex> guard(status_window_list_lock());
    return list().windows;
}

status_window_settings& window_settings()
{
    static status_window_settings s;
    return s;
}

// These defaults repeat the initialisers in status_window_settings, so a change to one must be
// made in both. The ini pointer is null again until the next load.
void reset_status_window_settings()
{
    status_window_settings& s = window_settings();
    s.autoarrange = 1;
    s.click_through = 0;
    s.click_through_time = 3;
    s.hide_on_fullscreen = true;
    s.per_monitor_fullscreen = true;
    s.window_lock = false;
    s.show_on_metro_apps = true;
    s.user_ini = nullptr;
}

void load_status_window_settings(cl::cached_ini& user_ini)
{
    status_window_settings& s = window_settings();
    // The present value serves as the fallback, so a missing key leaves the setting as it was.
    // Loading a second file therefore does not bring back the defaults; that takes a reset first.
    auto read_int = [&](const char16_t* key, std::atomic<int32_t>& value) {
        value = user_ini.get_int(u"All", key, value);
    };
    auto read_bool = [&](const char16_t* key, std::atomic<bool>& value) {
        // A nonzero number counts as true, and the fallback is turned into 1 or 0 to match.
        value = user_ini.get_int(u"All", key, value ? 1 : 0) != 0;
    };
    read_int(u"autoarrange", s.autoarrange);
    read_int(u"click_through", s.click_through);
    read_int(u"click_through_time", s.click_through_time);
    read_bool(u"hide_on_fullscreen", s.hide_on_fullscreen);
    read_bool(u"per_monitor_fullscreen", s.per_monitor_fullscreen);
    read_bool(u"window_lock", s.window_lock);
    read_bool(u"show_on_metro_apps", s.show_on_metro_apps);
    // Only the address is kept, so the ini object must outlive the use of these settings.
    s.user_ini = &user_ini;
}

// With two windows, positions 0 and 1 find one, while -1 and 2 leave window empty; index keeps the
// requested number in either case. The reference taken here keeps the window alive for the
// holder's lifetime.
status_window_holder::status_window_holder(int32_t position) : index(position)
{
    if (position < 0) return;
    std::lock_guard<std::mutex> guard(status_window_list_lock());
    const std::vector<window_ref>& w = list().windows;
    if (size_t(position) < w.size()) window = w[size_t(position)];
}

// An empty holder stands for all windows: with two in the list, index -1 or 5 opens or closes
// both.
void status_window_holder::open(bool show, bool automatic)
{
    if (window)
        window->open(show, automatic);
    else
        open_all_status_windows(show, automatic);
}

// The comparison is exact, including case, and the first match wins. The reference returned stays
// valid after the lock is released.
window_ref find_status_window_by_name(std::u16string_view name)
{
    std::lock_guard<std::mutex> guard(status_window_list_lock());
    for (const window_ref& w : list().windows)
        if (w->window_name == name) return w;
    return nullptr;
}

window_ref find_status_window_by_hwnd(gui::hwnd window)
{
    // A null handle is turned away first, as it would match any window whose own hwnd is null.
    if (!window) return nullptr;
    std::lock_guard<std::mutex> guard(status_window_list_lock());
    for (const window_ref& w : list().windows)
        if (w->hwnd == window) return w;
    return nullptr;
}

int32_t status_window_count()
{
    std::lock_guard<std::mutex> guard(status_window_list_lock());
    return int32_t(list().windows.size());
}

std::u16string port_name_by_index(int32_t index)
{
    const status_window_holder h(index);
    return h ? h->window_name : std::u16string();
}

void status_record_by_index(int32_t index, web::stat_info& out)
{
    const status_window_holder h(index);
    if (h && h->status)
        out = *h->status;
    else
        out = web::stat_info{};
}

void status_window_open(int32_t index, bool show, bool automatic) { status_window_holder(index).open(show, automatic); }

void open_all_status_windows(bool show, bool automatic)
{
    const std::vector<window_ref> windows = status_windows_copy();
    // Goes from the last port to the first: windows A, B, C are called as C, B, A, so the first
    // port's window is opened last.
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) (*it)->open(show, automatic);
}

void open_status_window_by_name(std::u16string_view name)
{
    if (window_ref w = find_status_window_by_name(name)) w->open(true, false);
}

void close_status_window_by_name(std::u16string_view name)
{
    if (window_ref w = find_status_window_by_name(name)) w->open(false, false);
}

// True for an empty list as well, since no window in it is hidden.
bool all_status_windows_open()
{
    for (const window_ref& w : status_windows_copy())
        if (!w->is_visible()) return false;
    return true;
}

// Builds the window outside the lock, because loading runs the skin engine, and takes the lock
// again only to enter the result.
void add_status_window(uint8_t* record)
{
    bool was_empty;
    {
        std::lock_guard<std::mutex> guard(status_window_list_lock());
        was_empty = list().windows.empty();
    }
    std::unique_ptr<skin::skin_helper> helper = new_helper();
    helper->known_failures = &failed_port_skins();
    auto w = std::make_shared<skin::skin_window>(port_name_of(record), std::move(helper));
    w->status = record_of(record);
    const bool loaded = w->load(u"", w);
    // Only a window that loads while the list was empty at the start sets last_skin_name; the
    // windows of further ports leave it alone.
    if (loaded && was_empty) tray().global_ini.put_string(u"All", u"last_skin_name", w->skin_name, true);
    {
        std::lock_guard<std::mutex> guard(status_window_list_lock());
        // The mark goes and the window comes under one hold of the lock, so record_shown_locked
        // cannot find the record in neither place. The mark is removed after a failed load too, or
        // the port would count as shown and never be tried again.
        list().pending.erase(record);
        if (loaded) list().windows.push_back(w);
    }
    // A window that did not load goes here, outside the lock; the engine
    // has told the user, and the next pass over the ports tries again
    // (parsing only a skin that changed).
    if (!loaded) w->status = nullptr;
}

// The new window takes the old one's place in the list, so the port keeps its index and its turn
// in the opening order.
void reload_status_window(std::u16string_view port_name, std::u16string_view skin)
{
    // The pointer is read once into a local, so the value tested is the value called. The observer
    // also hears of requests for a port without a window.
    if (const reload_observer observer = reload_watch) observer(port_name, skin);
    window_ref old = find_status_window_by_name(port_name);
    if (!old) return;
    auto w = std::make_shared<skin::skin_window>(port_name, new_helper());
    w->status = old->status;
    {
        std::lock_guard<std::mutex> guard(status_window_list_lock());
        std::vector<window_ref>& windows = list().windows;
        // The lock was free since the lookup above, so the entry is searched again instead of
        // trusting an earlier position.
        auto at = std::find_if(windows.begin(), windows.end(),
                               [&](const window_ref& x) { return x->window_name == port_name; });
        if (at == windows.end()) {
            w->status = nullptr;   // the port went meanwhile: its record is not this window's
            return;
        }
        *at = w;
    }
    // Gives up this function's hold on the old window, outside the lock and before the new skin is
    // loaded.
    old.reset();
    if (w->load(skin, w)) w->open(true, false);
}

// Sets changed but never clears it, so the caller must start it at false.
void update_status_windows(bool& changed)
{
    for (const window_ref& w : status_windows_copy()) {
        web::stat_info* r = w->status;
        if (!r) continue;
        const int32_t wish = r->window_open;
        // Set on every pass with a wish to open, even an unchanged one; a wish to close does not
        // clear it.
        if (wish != 0) port_window_open = true;
        if (wish == r->window_opened) continue;
        // Noted before the call so the next pass sees no difference. With wish 1 and opened 0 the
        // window opens and the advice runs; the next pass compares 1 with 1 and leaves the window
        // alone. Wish 0 after opened 1 closes it without advice.
        r->window_opened = wish;
        changed = true;
        w->open(wish != 0, true);
        if (wish != 0) calibration_advice.load()();
    }
}

// Compares names with the MAC address stripped from both; a window without a record matches no
// port.
bool port_name_matches(const uint8_t* record, const skin::skin_window& window)
{
    if (!window.status) return false;
    return port_name_of(reinterpret_cast<const uint8_t*>(window.status)) == port_name_of(record);
}

// Two names against three records that agree in the first two give 2, and so do two equal pairs.
// The caller must compare the lengths too before taking the lists as the same.
size_t first_port_name_mismatch(const std::vector<port_entry>& names, const std::vector<uint8_t*>& records)
{
    const size_t n = std::min(names.size(), records.size());
    for (size_t i = 0; i < n; ++i)
        if (names[i].record != records[i] || names[i].name != port_name_of(records[i])) return i;
    return n;
}

void clear_status_windows()
{
    // Skins are loaded afresh: a failed one is parsed and reported again.
    failed_port_skins().clear();
    // Declared outside the locked block, so the windows are let go only after the guard is
    // released. Pending marks stay, as add_status_window removes its own.
    std::vector<window_ref> gone;
    {
        std::lock_guard<std::mutex> guard(status_window_list_lock());
        gone.swap(list().windows);
    }
}

// Compares record addresses, not names: with windows for p1, p2, p3 and entries p1, p3, the window
// of p2 is returned and the others keep their order. The caller should let go of the result only
// after releasing the lock.
std::vector<window_ref> take_windows_of_gone_records_locked(const std::vector<port_entry>& records)
{
    std::vector<window_ref> gone;
    std::vector<window_ref>& windows = list().windows;
    for (auto it = windows.begin(); it != windows.end();) {
        const auto* shown = reinterpret_cast<const uint8_t*>((*it)->status);
        const bool kept =
            std::any_of(records.begin(), records.end(), [&](const port_entry& p) { return p.record == shown; });
        if (kept) {
            ++it;
            continue;
        }
        gone.push_back(std::move(*it));
        it = windows.erase(it);
    }
    return gone;
}

bool record_shown_locked(const uint8_t* record)
{
    const window_list& l = list();
    // Between the note and the finished window only this mark shows that the record is taken care
    // of; without it another pass could ask for a second window.
    if (l.pending.count(record)) return true;
    return std::any_of(l.windows.begin(), l.windows.end(), [&](const window_ref& w) {
        return reinterpret_cast<const uint8_t*>(w->status) == record;
    });
}

// Lets a port that comes back under another record address keep its window. The names are read
// from the window's old record, so that memory must still be readable here.
bool give_record_to_same_port_locked(uint8_t* record)
{
    for (const window_ref& w : list().windows)
        if (port_name_matches(record, *w)) {
            w->status = record_of(record);
            return true;
        }
    return false;
}

void note_creation_pending_locked(uint8_t* record) { list().pending.insert(record); }

void port_disp_timer(int32_t index, bool start)
{
    const status_window_holder h(index);
    if (!h) return;
    if (start)
        h->start_display();
    else
        h->stop_display();
}

// Brings each window's count of refresh users back to what its visibility calls for. A visible
// window with a count of 3 drops to 1, one with 0 is started, and a hidden one gets 0 and loses
// its timer.
void remember_open_windows()
{
    for (const window_ref& w : status_windows_copy()) {
        if (w->is_visible()) {
            if (w->refresh_users == 0)
                w->start_display();
            else
                w->refresh_users = 1;
            continue;
        }
        w->refresh_users = 0;
        cl::cancel_timer(&w->refresh_job, true);
    }
}

bool any_port_active()
{
    for (const window_ref& w : status_windows_copy())
        if (w->status && w->status->stat_info_used) return true;
    return false;
}

// State 2 outranks 1, which outranks the rest: ports with 1, 0, 2 give 2, and 1, 0 give 1. Ports
// not in use are skipped.
int32_t shaping_state_of_ports()
{
    int32_t state = 0;
    for (const window_ref& w : status_windows_copy()) {
        const web::stat_info* r = w->status;
        if (!r || !r->stat_info_used) continue;
        if (r->ts_state == 2) return 2;
        if (r->ts_state == 1) state = 1;
    }
    return state;
}

bool any_port_window_open() { return port_window_open; }

void set_any_port_window_open(bool open) { port_window_open = open; }

uint32_t last_status_value_update() { return skin::update_tick; }

bool fullscreen_state() { return skin::fullscreen_present; }

bool wstr_iequal(std::u16string_view a, std::u16string_view b)
{
    // Differing lengths are settled without lowering either string.
    return a.size() == b.size() && cl::to_lower_w(a) == cl::to_lower_w(b);
}

std::u16string skin_desc_before_bar(std::u16string_view description)
{
    // Without a bar find gives npos and the whole description is returned.
    return std::u16string(description.substr(0, description.find(u'|')));
}

// Splits at the first bar only, so "a| b|c" gives "b|c"; without a bar the result is empty.
std::u16string skin_desc_after_bar(std::u16string_view description)
{
    const size_t bar = description.find(u'|');
    if (bar == std::u16string_view::npos) return {};
    std::u16string after(description.substr(bar + 1));
    cl::trim_w(after);
    return after;
}

void set_reload_observer(reload_observer observer) { reload_watch = observer; }

// Null puts the built-in advice back, so the stored pointer is never null and
// update_status_windows can call it untested.
void set_calibration_advice(void (*advice)()) { calibration_advice = advice ? advice : &show_calibration_advice; }

}  // namespace demon
