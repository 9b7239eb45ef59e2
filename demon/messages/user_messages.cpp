// user_messages.cpp: the user-message queue, its counts and indicator, the
// received texts and the program's own messages.
#include "demon/messages/user_messages.h"

#include <array>
#include <atomic>

#include "common/strutil/edit.h"
#include "common/text/number_scan.h"
#include "common/time/tick.h"
#include "demon/browser/browser.h"
#include "demon/main/branding.h"
#include "demon/main/tray_state.h"
#include "platform/shell/shell_execute.h"

namespace demon {

namespace {

// Sizes the count array and bounds both range checks. A message of another kind is still queued
// and run, just not counted.
constexpr int32_t counted_kinds = 8;

// The lock guards the queue; the other fields are atomic so that skins and the delivery decision
// can read them without it.
struct message_state {
    std::mutex lock;
    std::deque<user_message> queue;
    std::array<std::atomic<int32_t>, counted_kinds> counts{};
    std::atomic<uint32_t> indicator_tick{0};
    // Neither 0 nor 1 at first, so that the first decision is written.
    std::atomic<int32_t> last_add_msg_written{2};
};

// A local static is built on the first call, safely across threads, so callers do not depend on
// the order in which globals are set up.
message_state& state()
{
    static message_state s;
    return s;
}

// Turns an empty string into null for the shell. The pointer belongs to s, so s must outlive the
// call that uses it.
const char16_t* or_none(const std::u16string& s) { return s.empty() ? nullptr : s.c_str(); }

// Push and recount happen under one lock, so the next holder finds counts that match the queue.
// The mutex is not recursive: a caller that already holds it must not come here.
void queue_message(user_message m)
{
    message_state& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.queue.push_back(std::move(m));
    count_messages_by_kind();
}

}  // namespace

std::mutex& user_message_lock() { return state().lock; }

std::deque<user_message>& user_message_queue() { return state().queue; }

// Counts afresh, so it is right after additions and removals alike; code that changes the queue
// must call it. The totals are built aside first, so a reader without the lock does not see a
// half-finished sum, though it may see new and old slots side by side.
void count_messages_by_kind()
{
    message_state& s = state();
    std::array<int32_t, counted_kinds> n{};
    for (const user_message& m : s.queue)
        if (m.kind >= 0 && m.kind < counted_kinds) ++n[size_t(m.kind)];
    for (size_t i = 0; i < n.size(); ++i) s.counts[i] = n[i];
}

// The range check matters to message_skin_variable, which passes index - 1 unchecked: an index of
// 9 asks for kind 8 and gets 0.
int32_t message_kind_count(int32_t kind)
{
    return kind >= 0 && kind < counted_kinds ? state().counts[size_t(kind)].load() : 0;
}

// The tokens point into the caller's text, which must outlive them.
std::vector<std::u16string_view> split_message_tokens(std::u16string_view text)
{
    std::vector<std::u16string_view> tokens;
    const size_t n = text.size();
    size_t at = 0;
    for (;;) {
        while (at < n && cl::is_blank(text[at])) ++at;
        size_t start = at, end = at;
        // A quote counts only at the start of a token: a"b c" splits into a"b and c".
        if (at < n && text[at] == u'"') {
            start = at + 1;
            end = text.find(u'"', start);
            if (end == std::u16string_view::npos) end = n;
        } else {
            while (end < n && !cl::is_blank(text[end])) ++end;
        }
        // Both are at the end when only blanks were left or the last character is an opening
        // quote. An empty pair of quotes at the end has start before n and still gives a token.
        if (start >= n && end >= n) break;
        // Trimming works on copies because end is still needed to find where the next token
        // begins.
        size_t first = start, last = end;
        while (first < last && cl::is_blank(text[first])) ++first;
        while (last > first && cl::is_blank(text[last - 1])) --last;
        tokens.push_back(text.substr(first, last - first));
        if (end >= n) break;
        // Steps over the closing quote or the one blank that ended the token.
        at = end + 1;
    }
    return tokens;
}

bool messages_go_direct()
{
    message_state& s = state();
    // An indicator seen 5000 ms ago still queues; at 5001 ms messages go direct.
    const bool queued = branding().oem_show_letter && cl::tick_count() - s.indicator_tick.load() <= indicator_hold_ms;
    const int32_t decision = queued ? 1 : 0;
    // exchange stores the decision and returns the previous one in a single step, so threads that
    // reach the same new decision together write it once.
    if (s.last_add_msg_written.exchange(decision) != decision)
        tray().global_ini.set_int(u"All", u"last_add_msg", decision, true);
    return !queued;
}

void run_user_message(const user_message& m)
{
    if (m.text.size() >= 7 && m.text.starts_with(u"http://")) {
        open_browser(m.text, true);
        return;
    }
    // No window of ours owns the shell's prompts: the desktop does.
    win::shell_execute_w(nullptr, u"open", m.text.c_str(), or_none(m.parameters), or_none(m.directory), m.show);
}

void handle_add_msg(std::u16string_view text)
{
    const std::vector<std::u16string_view> tokens = split_message_tokens(text);
    if (tokens.size() < 2) return;
    user_message m;
    m.kind = cl::wsv_to_int(tokens[0], false);
    m.text = tokens[1];
    // Tokens that are absent leave the defaults: empty parameters and directory, show 1.
    if (tokens.size() > 2) m.parameters = tokens[2];
    if (tokens.size() > 3) m.directory = tokens[3];
    if (tokens.size() > 4) m.show = cl::wsv_to_int(tokens[4], false);
    // Asked after the token check, so an ignored text cannot change last_add_msg.
    if (!messages_go_direct()) {
        queue_message(std::move(m));
        return;
    }
    run_user_message(m);
}

void show_user_message(std::u16string_view message, std::u16string_view link)
{
    if (messages_go_direct()) {
        if (!link.empty()) open_browser(link, false);
        return;
    }
    cl::cached_ini& global = tray().global_ini;
    // A missing value reads as 0, so the first queued message writes 1. reset_user_messages leaves
    // this count alone.
    global.set_int(u"All", u"msg_in_cnt", global.get_int(u"All", u"msg_in_cnt", 0) + 1, true);
    user_message m;
    m.text = message;
    queue_message(std::move(m));
}

int32_t messages_available()
{
    message_state& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.queue.empty() ? 0 : 1;
}

int32_t message_skin_variable(int32_t index, bool click_through)
{
    if (index != 0) return message_kind_count(index - 1);
    // Refreshed before the queue is looked at, so an indicator on show holds messages even while
    // none waits.
    if (!click_through) state().indicator_tick = cl::tick_count();
    return messages_available();
}

uint32_t indicator_seen_tick() { return state().indicator_tick; }

void set_indicator_seen_tick(uint32_t tick) { state().indicator_tick = tick; }

// The recount of the empty queue sets every slot to 0, and the 2 makes the next decision be
// written whatever it is. The indicator's tick stays.
void reset_user_messages()
{
    message_state& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.queue.clear();
    count_messages_by_kind();
    s.last_add_msg_written = 2;
}

}  // namespace demon
