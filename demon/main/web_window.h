// web_window.h: the web console window: a borderless window hosting the
// browser control that shows the local web server's pages and talks to
// them through string web messages; pages outside the console's address
// space go to the default browser.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/gui/window_types.h"
#include "platform/webview2/webview2.h"

namespace demon {

inline constexpr char16_t web_window_class[] = u"Korvalune webview cls";

class web_view {
public:
    web_view();
    ~web_view();
    web_view(const web_view&) = delete;
    web_view& operator=(const web_view&) = delete;

    void create_window();
    void create_web_view();
    com::hresult on_environment_created(com::hresult result, std::shared_ptr<wv2::environment> env);
    com::hresult on_controller_completed(com::hresult result, std::shared_ptr<wv2::controller> c);
    bool on_navigation_starting(std::u16string_view uri);
    void on_web_message(std::u16string_view text);
    void show_page(bool show, std::u16string_view page_url);
    void resize_controller();
    gui::point cursor_monitor_rect() const;

    gui::hwnd hwnd = nullptr;
    gui::rect saved_rect;
    bool rect_saved = false;
    uint32_t create_message = 0x8000;
    int32_t width = 800, height = 600;
    bool environment_started = false;
    bool page_ready = false;
    std::u16string url;
    std::shared_ptr<wv2::environment> environment;
    std::shared_ptr<wv2::controller> controller;
    wv2::core_webview* webview = nullptr;
};

// The console page: text-console.htm when [All] last_console_dialog is
// "advanced", else console.htm, on the local server's base address; its
// name ("text-console" or "console") into page when asked.
std::u16string console_page_url(std::u16string* page = nullptr);

void init_web_window();
void destroy_web_window();
// The web window exists and its browser environment was started.
bool web_window_visible();
// Shows the page in the web window on the main window's thread; safe from
// any thread.
void show_web_window(std::u16string_view page_url);
// The web window, null when there is none (tests).
web_view* web_window();

}  // namespace demon
