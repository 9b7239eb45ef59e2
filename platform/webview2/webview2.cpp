// webview2.cpp: the recorded core view, the controller and the environment
// that answer at once.
#include "platform/webview2/webview2.h"

#include <atomic>
#include <cstring>

#include "platform/gui/display.h"

namespace wv2 {
namespace {

constexpr size_t kept = 64;
std::atomic<bool> runtime_missing{false};

void keep(std::deque<std::u16string>& list, std::u16string_view text)
{
    list.emplace_back(text);
    if (list.size() > kept) list.pop_front();
}

}  // namespace

hresult core_webview::navigate(std::u16string_view uri)
{
    if (uri.empty()) return com::e_invalidarg;
    keep(navigated, uri);
    return com::s_ok;
}

hresult core_webview::post_web_message_as_string(std::u16string_view text)
{
    if (!values.web_messages) return com::e_fail;
    keep(posted, text);
    return com::s_ok;
}

void core_webview::page_message(std::optional<std::u16string_view> text)
{
    if (values.web_messages && message) message(text);
}

bool core_webview::page_navigation(std::u16string_view uri, bool user_initiated)
{
    navigation_starting_args args{std::u16string(uri), user_initiated, false};
    if (navigation) navigation(args);
    if (!args.cancel) keep(navigated, uri);
    return !args.cancel;
}

void core_webview::page_close_request()
{
    if (close_requested) close_requested();
}

hresult controller::put_bounds(const gui::rect& r)
{
    area = r;
    return com::s_ok;
}

hresult controller::put_is_visible(bool v)
{
    visible = v;
    return com::s_ok;
}

hresult controller::notify_parent_window_position_changed()
{
    ++notices;
    return com::s_ok;
}

hresult environment::create_core_webview2_controller(gui::hwnd parent, const controller_completed& done)
{
    if (!parent || !done) return com::e_invalidarg;
    done(com::s_ok, std::make_shared<controller>());
    return com::s_ok;
}

hresult create_core_webview2_environment_with_options(std::u16string_view, std::u16string_view, std::u16string_view,
                                                      const environment_completed& done)
{
    if (runtime_missing || std::strcmp(gui::display_backend_name(), "x11") == 0) return hr_runtime_missing;
    if (!done) return com::e_invalidarg;
    done(com::s_ok, std::make_shared<environment>());
    return com::s_ok;
}

void set_runtime_missing(bool missing) { runtime_missing = missing; }

}  // namespace wv2
