// user_messages.h: messages for the user (a page, a document or a program
// to open) from other programs and from the tray program itself: delivered
// at once, or queued while a status window shows a clickable message
// indicator, and the queue's counts for the skins.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace demon {

struct user_message {
    std::u16string text;         // an "http://" address, a file, a program or another address
    std::u16string parameters;   // for a program; may be empty
    std::u16string directory;    // working directory; may be empty
    int32_t kind = 0;            // kinds 0 to 7 are counted for the skins
    int32_t show = 1;            // ShowWindow command of a started program
};

// How long a refreshed message indicator keeps messages queued.
inline constexpr uint32_t indicator_hold_ms = 5000;

// The user-message lock: it guards the queue and every skin area's exec
// queue; nothing is started while it is held.
std::mutex& user_message_lock();
// The waiting messages, oldest first (under the lock).
std::deque<user_message>& user_message_queue();
// Recounts the queued messages per kind 0 … 7; the caller holds the lock.
void count_messages_by_kind();
// The count of queued messages of a kind 0 … 7 (read without the lock).
int32_t message_kind_count(int32_t kind);

// The tokens of a received text: separated by blanks; a token that starts
// with a double quote runs to the next one; blanks at a token's ends are
// dropped, also inside quotes.
std::vector<std::u16string_view> split_message_tokens(std::u16string_view text);
// True while messages are to be delivered at once: queuing is allowed by
// the branding and no clickable indicator was refreshed within 5 s. A
// change of the decision is written to global.ini [All] last_add_msg.
bool messages_go_direct();
// A text received from another program: "kind text [parameters [directory
// [show]]]"; fewer than two tokens are ignored.
void handle_add_msg(std::u16string_view text);
// A message of the program itself: delivered directly only its link opens,
// else the message text is queued (and [All] msg_in_cnt counts it).
void show_user_message(std::u16string_view message, std::u16string_view link);
// Opens or starts a message: "http://" addresses in a new browser window,
// anything else through the shell. Called without the lock.
void run_user_message(const user_message& m);

// 1 while a message waits, else 0 (msg_avail, read under the lock).
int32_t messages_available();
// The skins' variables: index 0 msg_avail (1 while a message waits), 1 … 8
// msg1 … msg8. A refresh of msg_avail by a window that takes clicks marks
// the indicator as seen.
int32_t message_skin_variable(int32_t index, bool click_through);
// When a clickable window last refreshed its indicator (tick count).
uint32_t indicator_seen_tick();
void set_indicator_seen_tick(uint32_t tick);

// Empties the queue and forgets the written decision (program end, tests).
void reset_user_messages();

}  // namespace demon
