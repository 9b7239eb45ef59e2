// skin_actions.h: the tray program's active area of a skin, whose click runs
// an action from its skin section (start a program or open a page, open the
// console, hide the window, toggle elements, send a driver command, change
// the skin, show the oldest waiting user message); the console page, the
// maker's site addresses and the skin web pages of the menus.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "common/timer/base_timer.h"
#include "demon/messages/user_messages.h"
#include "dll/skin/disp_active.h"

namespace skin {
class skin_window;
}

namespace demon {

// The maker's web domain: addresses holding it get the branding's URL
// parameter suffix.
inline constexpr char16_t maker_web_domain[] = u"tumo.com";

class speed_disp_activearea : public skin::disp_activearea {
public:
    explicit speed_disp_activearea(std::u16string_view port);
    // Cancels the action and queue jobs (waiting for a running one) and
    // drops the messages it took over.
    ~speed_disp_activearea() override;
    // The area's keys, then parameters (directory shortcuts expanded),
    // directory, flags, action and target (resolved for the language).
    // Throws skin_error "Unknown action".
    void read_params(skin::skin_section& reader) override;
    // The action runs on the slow timer; a click while it is pending is
    // ignored.
    void on_click() override;
    // The canonical action word, empty for an unknown one.
    static std::u16string translate_name(std::u16string_view name);
    void execute_action_proc();

    std::u16string port_name;
    std::u16string action, parameters, directory, target;
    bool hidden = false;        // flags "h": the program starts hidden
    bool in_data_dir = false;   // flags "c": directory below the program-data folder
    cl::timer_handle action_job{nullptr}, queue_job{nullptr};
    std::deque<user_message> exec_queue;   // under the user-message lock
};

// The element factory's active area of the tray program.
std::unique_ptr<skin::disp_element> new_speed_disp_activearea(skin::skin_window& window, std::u16string_view port);
// Runs the messages the area took over, one by one, without the lock.
void run_queued_exec_actions(speed_disp_activearea& area);

// "~p", "~u" and "~<other>" (with a backslash after them) replaced by the
// program-data, user and install folders; the scan goes on after each
// inserted folder.
std::u16string expand_directory_shortcuts(std::u16string text);
// Every "$l" (or "$L") up to the first other "$" replaced by the text; the
// scan goes on after each insertion.
std::u16string replace_language_prefix(std::u16string text, std::u16string_view prefix);
// True when the text begins with digits, optional blanks and ":"; any when
// the number is the language or its low byte, exact when it is the
// language.
bool match_language_prefix(std::u16string_view text, uint32_t language, bool& any, bool& exact);
// The item of a comma-separated target for the language, its prefix
// removed.
std::u16string resolve_language_target(std::u16string_view target, uint32_t language);

// Opens an address in the default browser, with the URL parameter suffix
// when it is one of the maker's.
bool open_site_url(std::u16string_view url);
// The console: its HTML application page when the program-data folder has
// one, else the web window, else the browser.
void open_console();

// The skin web pages of the menus.
void open_download_skins_url();
void open_make_own_skin_url();
void open_preview_skins_url();
void open_logitech_help_url();

}  // namespace demon
