// skin_actions.cpp: the active area's keys and actions, its exec queue, the
// language choice of its target, the console and the web pages.
#include "demon/actions/skin_actions.h"

#include <mutex>
#include <thread>

#include "common/file/files.h"
#include "common/shell/shell_open.h"
#include "common/strutil/compare.h"
#include "common/strutil/edit.h"
#include "common/strutil/path.h"
#include "common/timer/global_timers.h"
#include "demon/browser/browser.h"
#include "demon/main/branding.h"
#include "demon/main/driver_link.h"
#include "demon/main/status_windows.h"
#include "demon/main/tray_state.h"
#include "demon/main/web_window.h"
#include "demon/pages/html_pages.h"
#include "dll/skin/skin_error.h"
#include "dll/skin/skin_window.h"
#include "platform/shell/shell_execute.h"

namespace demon {

namespace {

// Carries out what a clickable skin area is set up to do. read_params turns the skin section into
// an action word, target, parameters and flags; on_click hands the work to slow_timer, where
// execute_action_proc branches on the word. For show_message, a message moves from the shared user
// queue to the area's exec_queue, which queue_job drains; both queues are guarded by
// user_message_lock(). The free functions resolve folder and language marks in targets and open
// web pages.
const char16_t* const action_words[] = {u"none",   u"exec",        u"minimize",     u"toggle",
                                        u"kezcmd", u"change_skin", u"show_message", u"open_console"};

// With equal lengths a prefix match is a match of the whole, under the case rule of starts_with_w.
bool iequal(std::u16string_view a, std::u16string_view b) { return a.size() == b.size() && cl::starts_with_w(a, b); }

bool is_digit(char16_t c) { return c >= u'0' && c <= u'9'; }

// The comma-separated items of a target: blanks and commas between items
// skipped, a quoted item runs to the next quote (quotes dropped), any other
// to the next comma; blanks at an item's end dropped.
std::vector<std::u16string> target_items(std::u16string_view text)
{
    // For 7:a, "b,c" ,d the items are 7:a then b,c then d. A quote counts only as the first
    // character of an item.
    std::vector<std::u16string> items;
    size_t at = 0;
    const size_t n = text.size();
    for (;;) {
        while (at < n && (cl::is_blank(text[at]) || text[at] == u',')) ++at;
        if (at >= n) break;
        size_t start = at, end;
        if (text[at] == u'"') {
            start = at + 1;
            end = text.find(u'"', start);
            if (end == std::u16string_view::npos) end = n;
            // Without a closing quote this is n + 1; the bounds checks at the top of the loop
            // still end it.
            at = end + 1;
        } else {
            end = text.find(u',', start);
            if (end == std::u16string_view::npos) end = n;
            at = end;
        }
        std::u16string item(text.substr(start, end - start));
        cl::trim_right_w(item);
        items.push_back(std::move(item));
    }
    return items;
}

// Removes one enclosing pair; a lone quote stays because two characters are needed.
std::u16string without_quotes(std::u16string_view text)
{
    if (text.size() >= 2 && text.front() == u'"' && text.back() == u'"') return std::u16string(text.substr(1, text.size() - 2));
    return std::u16string(text);
}

// The window's lock, unless the window is being destroyed: its destruction
// holds the lock while it destroys this area, which waits for this job.
bool lock_unless_destroying(skin::skin_window& w)
{
    while (!w.window_lock.try_lock()) {
        if (w.destroying) return false;
        std::this_thread::yield();
    }
    // The lock is still held here, and the caller must take it over and release it.
    return true;
}

// With before_hash the suffix goes ahead of the fragment, since a browser does not send what
// follows "#": page#top with ?x becomes page?x#top. Otherwise it is appended.
void open_ml_url(const char* key, bool before_hash)
{
    std::u16string url = ml_text(key);
    const std::u16string& suffix = branding().url_param_suffix;
    const size_t hash = before_hash ? url.find(u'#') : std::u16string::npos;
    if (hash == std::u16string::npos) url += suffix;
    else url.insert(hash, suffix);
    open_browser(url, false);
}

}  // namespace

speed_disp_activearea::speed_disp_activearea(std::u16string_view port) : port_name(port) {}

speed_disp_activearea::~speed_disp_activearea()
{
    // action_job goes first because its run can start queue_job; cancelled the other way round, a
    // new queue_job could be left behind. Both are done before the queue is cleared.
    cl::cancel_timer(&action_job, true);
    cl::cancel_timer(&queue_job, true);
    std::lock_guard<std::mutex> guard(user_message_lock());
    exec_queue.clear();
}

std::u16string speed_disp_activearea::translate_name(std::u16string_view name)
{
    // Returns the table's own lower-case spelling, so execute_action_proc can compare with ==. An
    // unknown word gives an empty string.
    for (const char16_t* word : action_words)
        if (iequal(name, word)) return word;
    return {};
}

std::u16string expand_directory_shortcuts(std::u16string text)
{
    const tray_state& t = tray();
    size_t from = 0;
    for (;;) {
        const size_t at = text.find(u'~', from);
        // Two characters must follow the "~", as text[at + 2] is read below; a closing "~p" stays
        // as it is.
        if (at == std::u16string::npos || text.size() - at - 1 < 2) break;
        const char16_t c = text[at + 1];
        // Letters other than p and u mean the install folder, and case counts, so "~P" does too.
        const std::u16string& dir = c == u'p' ? t.data_dir : c == u'u' ? t.user_dir : t.install_dir;
        const size_t length = text[at + 2] == u'\\' ? 3 : 2;
        text.replace(at, length, dir);
        // Past the folder: a "~" inside it is no shortcut.
        from = at + dir.size();
    }
    return text;
}

std::u16string replace_language_prefix(std::u16string text, std::u16string_view prefix)
{
    size_t from = 0;
    for (;;) {
        const size_t at = text.find(u'$', from);
        if (at == std::u16string::npos || at + 1 >= text.size() || (text[at + 1] != u'l' && text[at + 1] != u'L'))
            break;
        text.replace(at, 2, prefix);
        // Continues behind the inserted prefix, so a "$l" inside it is not expanded again and the
        // loop comes to an end.
        from = at + prefix.size();
    }
    return text;
}

// Reads digits, optional blanks and a colon. With language 1031 (0x407), "1031:" is exact and "7:"
// matches by the low byte alone. When there is no such prefix it returns false and leaves any and
// exact untouched.
bool match_language_prefix(std::u16string_view text, uint32_t language, bool& any, bool& exact)
{
    size_t at = 0;
    uint64_t number = 0;
    while (at < text.size() && is_digit(text[at])) {
        // The cap is above every 32-bit language, so a long number cannot wrap round into a match;
        // the value also stays capped as more digits follow.
        number = std::min<uint64_t>(number * 10 + uint64_t(text[at] - u'0'), UINT64_C(1) << 40);
        ++at;
    }
    if (at == 0) return false;
    while (at < text.size() && cl::is_blank(text[at])) ++at;
    if (at >= text.size() || text[at] != u':') return false;
    exact = number == language;
    any = exact || number == (language & 0xFF);
    return true;
}

// An exact match wins at once, then the last match by low byte, then the first item without a
// number; if none fits the result is empty. For "a.htm, 7:b.htm, 1031:c.htm", language 1031 gives
// c.htm, 2055 (0x807) gives b.htm and 1033 gives a.htm.
std::u16string resolve_language_target(std::u16string_view target, uint32_t language)
{
    const std::vector<std::u16string> items = target_items(target);
    std::u16string chosen;
    bool have = false;
    // A single item is used for every language, even if its number is for another one.
    if (items.size() == 1) {
        chosen = items[0];
    } else {
        for (const std::u16string& item : items) {
            bool any = false, exact = false;
            if (!match_language_prefix(item, language, any, exact)) {
                if (!have) chosen = item, have = true;
                continue;
            }
            if (exact) {
                chosen = item;
                break;
            }
            if (any) chosen = item, have = true;
        }
    }
    bool any = false, exact = false;
    if (match_language_prefix(chosen, language, any, exact)) {
        chosen.erase(0, chosen.find(u':') + 1);
        cl::trim_left_w(chosen);
    }
    return chosen;
}

void speed_disp_activearea::read_params(skin::skin_section& reader)
{
    disp_activearea::read_params(reader);
    parameters = reader.get_string(u"parameters");
    cl::trim_w(parameters);
    parameters = expand_directory_shortcuts(std::move(parameters));
    directory = reader.get_string(u"directory");
    cl::trim_w(directory);
    // Lowered once, so the flag letters work in either case and in any order.
    const std::u16string flags = cl::to_lower_w(reader.get_string(u"flags"));
    in_data_dir = flags.find(u'c') != std::u16string::npos;
    hidden = flags.find(u'h') != std::u16string::npos;
    std::u16string word = reader.get_string(u"action");
    cl::trim_w(word);
    action = translate_name(word);
    // An empty word matches nothing and is an error too; "none" is the word for an area that does
    // nothing.
    if (action.empty()) throw skin::skin_error(&reader, u"Unknown action");
    target = reader.get_string(u"target");
    cl::trim_w(target);
    // The target goes to do_element_action as written, so the comma and language rules must not
    // touch it.
    if (action == u"toggle") return;
    // The prefix is filled in before the items are split, so the choice works on the finished
    // names.
    target = resolve_language_target(replace_language_prefix(std::move(target), ml_text("htm_lang_prefix")),
                                     html_language());
}

// The action runs as a one-shot job with no delay, which keeps slow work and the wait for the
// window's lock out of the click itself.
void speed_disp_activearea::on_click()
{
    // A job of the slot that has not finished stays: this click is dropped.
    cl::add_timer(&cl::slow_timer, &action_job, [this] { execute_action_proc(); }, 0, cl::timer_one_shot);
}

void speed_disp_activearea::execute_action_proc()
{
    if (state == skin::area_pressed) set_state(skin::area_normal);
    const tray_state& t = tray();
    if (action == u"exec") {
        const std::u16string work = cl::without_backslash((in_data_dir ? t.data_dir : std::u16string()) + directory);
        if (cl::starts_with_w(target, u"www.")) {
            open_site_url(u"http://" + target);
        } else if (cl::starts_with_w(target, u"http://") || cl::starts_with_w(target, u"https://")) {
            open_site_url(target);
        } else if (const std::u16string page = without_quotes(parameters);
                   iequal(target, u"_start_dlg") && page.size() >= 4 && cl::ends_with_w(page, u".htm")) {
            // Keeps only the file name: "C:\x\a.htm" gives "a.htm". With no separator find_last_of
            // returns npos, and npos + 1 is 0, so the whole name is used.
            const size_t cut = page.find_last_of(u"\\:");
            open_browser(local_web_url(tray().global_ini) + u"/korvalune/" + page.substr(cut + 1), false);
        } else {
            // A null directory lets the program start in the current one.
            win::shell_execute_w(nullptr, u"open", target.c_str(), parameters.c_str(),
                                 work.empty() ? nullptr : work.c_str(), hidden ? win::sw_hide : win::sw_shownormal);
        }
    } else if (action == u"open_console") {
        open_console();
    } else if (action == u"minimize") {
        if (std::shared_ptr<skin::skin_window> w = find_status_window_by_name(port_name))
            w->set_visible(false, false, false);
    } else if (action == u"toggle") {
        if (window && lock_unless_destroying(*window)) {
            // Takes over the lock that lock_unless_destroying already holds, so leaving the scope
            // releases it exactly once.
            std::lock_guard<std::recursive_mutex> guard(window->window_lock, std::adopt_lock);
            window->do_element_action(target, true, skin::action_toggle, 0);
        }
    } else if (action == u"kezcmd") {
        driver_command(target);
    } else if (action == u"change_skin") {
        if (window) {
            // The job gets copies and not this, because it may run after the area is gone;
            // reloading the window can destroy it.
            const std::u16string port = port_name, skin_file = parameters;
            window->post_job([port, skin_file] { reload_status_window(port, skin_file); });
        }
    } else if (action == u"show_message") {
        std::lock_guard<std::mutex> guard(user_message_lock());
        std::deque<user_message>& queue = user_message_queue();
        if (!queue.empty()) {
            cl::cached_ini& global = tray().global_ini;
            global.set_int(u"All", u"msg_out_cnt", global.get_int(u"All", u"msg_out_cnt", 0) + 1, true);
            // Both queues change under one lock, so other holders of the lock never see the
            // message in both or in neither.
            exec_queue.push_back(queue.front());
            queue.pop_front();
            // An unfinished run of the queue takes this message too.
            cl::add_timer(&cl::slow_timer, &queue_job, [this] { run_queued_exec_actions(*this); }, 0,
                          cl::timer_one_shot);
        }
        count_messages_by_kind();
    }
}

std::unique_ptr<skin::disp_element> new_speed_disp_activearea(skin::skin_window&, std::u16string_view port)
{
    return std::make_unique<speed_disp_activearea>(port);
}

void run_queued_exec_actions(speed_disp_activearea& area)
{
    // The lock covers only the queue. Each message is copied and removed first, then run unlocked
    // so that others can add messages meanwhile; the loop looks at the queue again under the lock.
    std::unique_lock<std::mutex> guard(user_message_lock());
    while (!area.exec_queue.empty()) {
        const user_message m = area.exec_queue.front();
        area.exec_queue.pop_front();
        guard.unlock();
        run_user_message(m);
        guard.lock();
    }
}

bool open_site_url(std::u16string_view url)
{
    std::u16string address(url);
    // Only a copy is lowered for the search; the address that is opened keeps its own case.
    if (cl::to_lower_w(address).find(maker_web_domain) != std::u16string::npos)
        address += branding().url_param_suffix;
    return open_browser(address, false);
}

void open_console()
{
    const tray_state& t = tray();
    std::u16string page;
    // Also fills page, which the check for a local file needs, so it runs even when url goes
    // unused.
    const std::u16string url = console_page_url(&page);
    // A local page in the data folder takes precedence over both the web window and the browser.
    if (cl::file_exists(t.data_dir + u"pub\\" + page + u".tuhta")) {
        cl::run_hta_page(t.data_dir + u"pub\\", page + u".tuhta");
        return;
    }
    if (web_window_visible()) show_web_window(url);
    else open_browser(url, false);
}

// The one address here whose suffix must stay ahead of a "#" fragment; the three below append
// theirs at the end.
void open_download_skins_url() { open_ml_url("download_more_skins_url", true); }
void open_make_own_skin_url() { open_ml_url("make_own_skin_url", false); }
void open_preview_skins_url() { open_ml_url("preview_skins_url", false); }
void open_logitech_help_url() { open_ml_url("logitech_help_url", false); }

}  // namespace demon
