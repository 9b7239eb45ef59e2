// webview2.h: the browser control a program hosts in its window, with the
// calls and events that hosts use: the environment and its controller,
// the core view's navigation, string web messages and settings, and the
// navigation-starting and close-request events. There is no browser
// engine here: a core view keeps what was asked of it (the last
// navigations and posted messages, bounds, visibility), and the page's
// side (a message, a click, a close request) is played through it. On the
// X11 back end, and when a test says the runtime is missing, creating the
// environment fails as without an installed runtime.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/com/com.h"
#include "platform/gui/window_types.h"

namespace wv2 {

using com::hresult;
// The answer of the environment call without an installed runtime.
inline constexpr hresult hr_runtime_missing = com::make_hresult(0x80070002);

struct settings {
    bool default_context_menus = true, default_script_dialogs = true, dev_tools = true, host_objects = true,
         built_in_error_page = true, script = true, web_messages = true, zoom_control = true;
};

// NavigationStarting's arguments.
struct navigation_starting_args {
    std::u16string uri;
    bool user_initiated = false;
    bool cancel = false;
};

// ICoreWebView2.
class core_webview {
public:
    settings& get_settings() { return values; }
    hresult navigate(std::u16string_view uri);
    hresult post_web_message_as_string(std::u16string_view text);
    void add_window_close_requested(std::function<void()> h) { close_requested = std::move(h); }
    // The text, or nullopt for a message that is no string
    // (TryGetWebMessageAsString fails).
    void add_web_message_received(std::function<void(std::optional<std::u16string_view>)> h) { message = std::move(h); }
    void add_navigation_starting(std::function<void(navigation_starting_args&)> h) { navigation = std::move(h); }

    // What was asked: the latest navigations and posted messages (the
    // oldest go beyond 64 of each).
    const std::deque<std::u16string>& navigations() const { return navigated; }
    const std::deque<std::u16string>& posted_messages() const { return posted; }
    // The page's side.
    void page_message(std::optional<std::u16string_view> text);
    // A navigation the page starts; true when it went on (not cancelled).
    bool page_navigation(std::u16string_view uri, bool user_initiated);
    void page_close_request();

private:
    settings values;
    std::deque<std::u16string> navigated, posted;
    std::function<void()> close_requested;
    std::function<void(std::optional<std::u16string_view>)> message;
    std::function<void(navigation_starting_args&)> navigation;
};

// ICoreWebView2Controller.
class controller {
public:
    core_webview* get_core_webview2() { return &view; }
    hresult put_bounds(const gui::rect& r);
    hresult put_is_visible(bool v);
    hresult notify_parent_window_position_changed();
    const gui::rect& bounds() const { return area; }
    bool is_visible() const { return visible; }
    uint32_t position_notices() const { return notices; }

private:
    core_webview view;
    gui::rect area;
    bool visible = false;
    uint32_t notices = 0;
};

using controller_completed = std::function<hresult(hresult result, std::shared_ptr<controller> c)>;

// ICoreWebView2Environment.
class environment {
public:
    // The controller for the parent window; its completion runs before
    // the call returns (on the calling thread). e_invalidarg without a
    // window.
    hresult create_core_webview2_controller(gui::hwnd parent, const controller_completed& done);
};

using environment_completed = std::function<hresult(hresult result, std::shared_ptr<environment> e)>;

// CreateCoreWebView2EnvironmentWithOptions: the completion runs before
// the call returns; hr_runtime_missing (no completion) when there is no
// runtime.
hresult create_core_webview2_environment_with_options(std::u16string_view browser_folder,
                                                      std::u16string_view user_data_folder,
                                                      std::u16string_view target_compatible_version,
                                                      const environment_completed& done);

// The test switch: the runtime counts as missing while it is set.
void set_runtime_missing(bool missing);

}  // namespace wv2
