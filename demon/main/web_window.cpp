// web_window.cpp: the host window and its procedure, the browser's
// creation through its environment and controller, the navigation filter
// and the page's window messages.
#include "demon/main/web_window.h"

#include <vector>

#include "common/format/format.h"
#include "common/format/tformat.h"
#include "common/text/number_scan.h"
#include "common/trace/tracer.h"
#include "demon/browser/browser.h"
#include "demon/main/main_window.h"
#include "demon/main/tray_state.h"
#include "demon/notify/notify.h"
#include "demon/pages/html_pages.h"
#include "platform/gui/window_system.h"

namespace demon {
namespace {

// Hosts the console page in a borderless window whose browser arrives in steps. The constructor
// makes the window and posts create_message to it; the window procedure then calls
// create_web_view, whose callback asks for a controller, and that controller's callback installs
// the handlers and loads the console page. Until then webview is null and show_page hands pages to
// the default browser. Afterwards the page steers the window through on_web_message, while url and
// page_ready track which page is shown and whether its script may be started.
constexpr uint32_t swp_web = gui::swp_asyncwindowpos | gui::swp_noownerzorder | gui::swp_noactivate | gui::swp_nozorder;
constexpr std::u16string_view target_version = u"132.0.2957.106";

web_view* the_web_window = nullptr;

// Splits at spaces without producing empty words: "moveBy 10  5" gives three words despite the
// double space.
std::vector<std::u16string> words_of(std::u16string_view text)
{
    std::vector<std::u16string> out;
    for (size_t at = 0; at < text.size();) {
        // find answers npos for the last word; clamping it to the text's size lets that word end
        // there and the loop stop.
        const size_t end = std::min(text.find(u' ', at), text.size());
        if (end > at) out.emplace_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// Makes the "800 600" form that the constructor splits back into two words.
std::u16string size_text(int32_t w, int32_t h) { return cl::format(u"%? %?", w, h); }

void save_size(int32_t w, int32_t h)
{
    tray().user_ini.put_string(u"All", u"webwin_size", size_text(w, h), true);
}

gui::lresult web_view_wnd_proc(gui::hwnd window, uint32_t message, gui::wparam w, gui::lparam l)
{
    // Null for messages sent while the window is still being created and again after WM_NCDESTROY;
    // those get the default handling.
    auto* view = reinterpret_cast<web_view*>(gui::get_window_long_ptr_w(window, gui::gwlp_userdata));
    if (!view) return gui::def_window_proc_w(window, message, w, l);
    switch (message) {
    case gui::wm_move:
    case 0x0216:   // WM_MOVING
        // The browser cannot see its parent move by itself; without this call its own popups, such
        // as drop-down lists, could appear at the old place.
        if (view->controller) view->controller->notify_parent_window_position_changed();
        return 0;
    case gui::wm_size:
        // A zero l means a client area of 0 by 0, as when minimized; the browser then keeps its
        // last bounds.
        if (l == 0) break;
        view->resize_controller();
        return 0;
    case gui::wm_paint: {
        gui::paint_struct ps;
        // The empty paint validates the window's update region; without it Windows would keep
        // sending WM_PAINT.
        gui::begin_paint(window, &ps);
        gui::end_paint(window, &ps);
        return 0;
    }
    case gui::wm_ncdestroy:
        gui::set_window_long_ptr_w(window, gui::gwlp_userdata, 0);
        break;
    default:
        // create_message is a data member, not a constant, so it cannot be a case label.
        if (message == view->create_message) {
            view->create_web_view();
            return 0;
        }
    }
    return gui::def_window_proc_w(window, message, w, l);
}

}  // namespace

std::u16string console_page_url(std::u16string* page)
{
    tray_state& t = tray();
    std::u16string dialog;
    t.global_ini.get_string(u"All", u"last_console_dialog", dialog);
    const std::u16string name = dialog == u"advanced" ? u"text-console" : u"console";
    if (page) *page = name;
    return local_web_url(t.global_ini) + u"/korvalune/" + name + u".htm";
}

web_view::web_view()
{
    std::u16string text = size_text(800, 600);
    tray().user_ini.get_string(u"All", u"webwin_size", text);
    const std::vector<std::u16string> words = words_of(text);
    // Any other number of words leaves the members' initial 800 and 600 in place.
    if (words.size() == 2) {
        width = cl::str_to_int(words[0], false);
        height = cl::str_to_int(words[1], false);
    }
    create_window();
}

// The window goes first: its WM_NCDESTROY clears the stored pointer while the object still exists,
// and a class can be unregistered only once it has no windows. The plain webview pointer is
// dropped before the controller it came from.
web_view::~web_view()
{
    if (hwnd) gui::destroy_window(hwnd);
    gui::unregister_class_w(web_window_class, nullptr);
    webview = nullptr;
    controller.reset();
    environment.reset();
}

void web_view::create_window()
{
    tray_state& t = tray();
    gui::wnd_class_ex_w cls;
    cls.style = gui::cs_hredraw | gui::cs_vredraw;
    cls.proc = web_view_wnd_proc;
    cls.icon = load_icon(t.data_dir + u"pub\\images\\varo_settings.ico", true, false, false);
    cls.class_name = web_window_class;
    gui::register_class_ex_w(&cls);
    hwnd = gui::create_window_ex_w(0, web_window_class, u"Korvalune", 0, gui::cw_usedefault, gui::cw_usedefault,
                                   gui::cw_usedefault, gui::cw_usedefault,
                                   t.main_window ? t.main_window->hwnd : nullptr, nullptr, nullptr, nullptr);
    if (!hwnd) return;
    // A window created with style 0 is an overlapped one and gets a title bar and frame; writing
    // the style again afterwards removes them.
    gui::set_window_long_ptr_w(hwnd, gui::gwl_style, 0);
    // Must precede the post below, since the procedure finds the object through this pointer.
    gui::set_window_long_ptr_w(hwnd, gui::gwlp_userdata, reinterpret_cast<intptr_t>(this));
    // Posted rather than called, so browser creation starts from the message loop, after the
    // constructor has returned.
    gui::post_message_w(hwnd, create_message, 0, 0);
}

void web_view::create_web_view()
{
    const com::hresult h = wv2::create_core_webview2_environment_with_options(
        u"", tray().user_dir, target_version,
        [this](com::hresult r, std::shared_ptr<wv2::environment> e) { return on_environment_created(r, std::move(e)); });
    // Tells only that the request was accepted. The environment itself comes later through the
    // callback, so this can be true while webview is still null.
    environment_started = com::succeeded(h);
    if (!environment_started) cl::trace_format(&cl::msg_tracer, "create_web_view error %x\n", uint32_t(h));
}

com::hresult web_view::on_environment_created(com::hresult result, std::shared_ptr<wv2::environment> env)
{
    if (com::failed(result) || !env) return result;   // no controller without an environment
    environment = std::move(env);
    const com::hresult h = environment->create_core_webview2_controller(
        hwnd, [this](com::hresult r, std::shared_ptr<wv2::controller> c) { return on_controller_completed(r, std::move(c)); });
    if (com::failed(h)) cl::trace_format(&cl::msg_tracer, "CreateCoreWebView2Controller error %x\n", uint32_t(h));
    return h;
}

com::hresult web_view::on_controller_completed(com::hresult result, std::shared_ptr<wv2::controller> c)
{
    // Stricter than a failure test: a success code other than S_OK also ends here, with webview
    // left null.
    if (result != 0 || !c) {
        cl::trace_format(&cl::msg_tracer, "OnCreateCoreWebView2ControllerCompleted error %x\n", uint32_t(result));
        return result;
    }
    controller = std::move(c);
    webview = controller->get_core_webview2();
    wv2::settings& s = webview->get_settings();
    // One chained assignment turns every listed setting on; web_messages and script are the ones
    // the window's exchange with its page depends on.
    s.default_context_menus = s.default_script_dialogs = s.dev_tools = s.host_objects = s.built_in_error_page =
        s.script = s.web_messages = s.zoom_control = true;
    // A page that closes itself only hides the window, so it can be shown again.
    webview->add_window_close_requested([this] { on_web_message(u"hide"); });
    webview->add_web_message_received([this](std::optional<std::u16string_view> text) {
        if (text) on_web_message(*text);
    });
    webview->add_navigation_starting([this](wv2::navigation_starting_args& a) {
        // The filter answers true to allow, hence the negation; navigations not begun by the user
        // are not put to it.
        if (a.user_initiated) a.cancel = !on_navigation_starting(a.uri);
    });
    // A WM_SIZE that came before the controller existed had no effect, so the bounds are set here
    // before the browser becomes visible.
    resize_controller();
    controller->put_is_visible(true);
    // url stays empty here, so the first show_page with a real address counts as a page change.
    webview->navigate(console_page_url());
    return com::s_ok;
}

// Compares against the current url up to its last slash. With url ending in
// /korvalune/console.htm, a link to /korvalune/text-console.htm on the same server stays in the
// window, while one to /other/a.htm is cancelled and opened in the default browser.
bool web_view::on_navigation_starting(std::u16string_view uri)
{
    const size_t slash = url.rfind(u'/');
    if (slash == std::u16string::npos) return false;
    const std::u16string_view prefix = std::u16string_view(url).substr(0, slash);
    if (uri.size() >= prefix.size() && uri.substr(0, prefix.size()) == prefix) return true;
    open_browser(uri, false);
    return false;
}

// A message is a command word followed by numbers. Unknown commands and ones with too few numbers
// do nothing. For a window at 100,200, "moveBy 10 5" puts it at 110,205; for one 800 wide and 600
// high, "sizeBy 20 10" makes it 820 by 610.
void web_view::on_web_message(std::u16string_view text)
{
    const std::vector<std::u16string> w = words_of(text);
    if (w.empty()) return;
    gui::rect r;
    gui::get_window_rect(hwnd, &r);
    if (w[0] == u"hide") {
        show_page(false, u"");
    } else if (w[0] == u"moveBy" && w.size() >= 3) {
        gui::set_window_pos(hwnd, nullptr, r.left + cl::str_to_int(w[1], false), r.top + cl::str_to_int(w[2], false), 0,
                            0, swp_web | gui::swp_nosize);
    } else if (w[0] == u"sizeBy" && w.size() >= 3) {
        const int32_t cx = gui::rect_width(r) + cl::str_to_int(w[1], false);
        const int32_t cy = gui::rect_height(r) + cl::str_to_int(w[2], false);
        gui::set_window_pos(hwnd, nullptr, 0, 0, cx, cy, swp_web | gui::swp_nomove);
        save_size(cx, cy);
    } else if (w[0] == u"resize" && w.size() >= 3) {
        // Only one rectangle is kept, so a second resize overwrites it with the already resized
        // one.
        saved_rect = r;
        rect_saved = true;
        // Set before cursor_monitor_rect, which centres the window by these two members.
        width = cl::str_to_int(w[1], false);
        height = cl::str_to_int(w[2], false);
        const gui::point at = cursor_monitor_rect();
        gui::set_window_pos(hwnd, nullptr, at.x, at.y, width, height, swp_web);
        save_size(width, height);
    } else if (w[0] == u"restore_size") {
        // Nothing to return to before the first show or resize.
        if (rect_saved)
            gui::set_window_pos(hwnd, nullptr, saved_rect.left, saved_rect.top, gui::rect_width(saved_rect),
                                gui::rect_height(saved_rect), swp_web);
    } else if (w[0] == u"ready") {
        // Answers one "ready" per page: further ones are ignored until show_page gets a different
        // address and clears the flag.
        if (!page_ready && webview) {
            page_ready = true;
            webview->post_web_message_as_string(u"start_script");
        }
    }
}

void web_view::show_page(bool show, std::u16string_view page_url)
{
    if (!show) {
        gui::show_window(hwnd, gui::sw_hide);
        if (webview) webview->post_web_message_as_string(u"stop_script");
        return;
    }
    // Without a browser yet (or any more) the page goes to the default browser.
    if (!webview) {
        open_browser(page_url, false);
        return;
    }
    // Must compare before url is overwritten in the next step.
    if (page_url != url) page_ready = false;
    url = page_url;
    // A window already on screen keeps its place and size; only a hidden one is centred anew, and
    // that placement becomes what restore_size returns to.
    if (!gui::is_window_visible(hwnd)) {
        const gui::point at = cursor_monitor_rect();
        gui::set_window_pos(hwnd, nullptr, at.x, at.y, width, height, gui::swp_nozorder | gui::swp_noactivate);
        gui::show_window(hwnd, 10);   // SW_SHOWDEFAULT; nothing of ours to paint at once
        gui::get_window_rect(hwnd, &saved_rect);
        rect_saved = true;
        resize_controller();
    }
    webview->navigate(url);
    // With page_ready still set, a later "ready" would go unanswered, so the start message is sent
    // from here.
    if (page_ready) webview->post_web_message_as_string(u"start_script");
}

void web_view::resize_controller()
{
    if (!controller) return;
    gui::rect client;
    gui::get_client_rect(hwnd, &client);
    controller->put_bounds(client);
}

// Returns the top left corner that centres width by height in the work area of the cursor's
// monitor. For 800 by 600 in a work area from 1920,0 to 3840,1040, x is 1920 + (3840 - 800 - 1920)
// / 2 = 2480 and y is (1040 - 600) / 2 = 220.
gui::point web_view::cursor_monitor_rect() const
{
    gui::point cursor;
    gui::get_cursor_pos(&cursor);
    gui::monitor_info_ex_w info;
    gui::get_monitor_info_w(gui::monitor_from_point(cursor, gui::monitor_defaulttonearest), &info);
    const gui::rect& work = info.work;
    return {work.left + (work.right - width - work.left) / 2, work.top + (work.bottom - height - work.top) / 2};
}

// A repeated call keeps the existing window. With use_webwin 0 none is made, and jobs from
// show_web_window then do nothing.
void init_web_window()
{
    if (tray().global_ini.get_int(u"All", u"use_webwin", 1) != 0 && !the_web_window) the_web_window = new web_view;
}

void destroy_web_window()
{
    delete the_web_window;
    the_web_window = nullptr;
}

// Says nothing about being on screen: a hidden window counts as well.
bool web_window_visible() { return the_web_window && the_web_window->environment_started; }

void show_web_window(std::u16string_view page_url)
{
    tray_state& t = tray();
    if (!t.main_window) return;
    // The job owns a copy of the address because the caller's view may be gone when it runs, and
    // it looks up the window only then, since the window may have been destroyed meanwhile.
    t.main_window->post_job([page = std::u16string(page_url)] {
        if (the_web_window) the_web_window->show_page(true, page);
    });
}

web_view* web_window() { return the_web_window; }

}  // namespace demon
