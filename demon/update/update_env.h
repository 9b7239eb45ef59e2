// update_env.h: what the update check, the upgrade dialogs, the news and the
// server-driven settings use of the tray program (its ini files, folders,
// branding, texts, toasts and neighbours), and the origin of the maker's web
// service they all talk to.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/ini/cached_ini.h"

namespace demon {

// The tray program fills this from its own state; tests from theirs.
struct update_env {
    cl::cached_ini* user_ini = nullptr;     // user_data.ini: section [update]
    cl::cached_ini* global_ini = nullptr;   // global.ini of the program-data folder
    // Folders with a trailing backslash: program data (global.ini,
    // settings.ini), install (the welcome texts), the user's data (downloads).
    std::u16string data_dir, install_dir, user_dir;
    std::u16string own_version = u"13.10.3004";
    std::u16string full_title = u"Korvalune v13.10";
    bool oem = false;

    // The text of a language key.
    std::function<std::u16string(const char* key)> text;
    // A toast: title, text, launch address and the action of its activation.
    std::function<void(std::u16string_view title, std::u16string_view text, std::u16string_view launch,
                       std::function<void()> action)>
        toast;
    // The program's balloon toast with a launch address.
    std::function<void(std::u16string_view message, std::u16string_view address)> balloon;
    // The user-message path: a message (an address to show) and a link.
    std::function<void(std::u16string_view message, std::u16string_view link)> user_message;
    // A text command to the driver; the reply is not used.
    std::function<void(std::u16string_view command)> driver_command;
    // WM_CLOSE to the main window, which ends the program.
    std::function<void()> close_main_window;
    std::function<void(std::u16string_view address)> open_browser;
    // Shows the page in the web console window; false when there is none.
    std::function<bool(std::u16string_view address)> show_in_web_window;
    // A full-screen application is in front; the user has been idle.
    std::function<bool()> fullscreen;
    std::function<bool()> user_idle;
    // Seconds since 1970-01-01 UTC.
    std::function<int64_t()> now;
};

// The section of user_data.ini that holds the update state.
inline constexpr char16_t update_section[] = u"update";

// The maker's web service: default_update_origin unless a test points it
// elsewhere through update_origin_override (then e.g.
// "http://127.0.0.1:8080"). The host is in the reserved top-level domain
// "invalid": it never resolves, so no run of the program reaches out.
inline constexpr char16_t default_update_origin[] = u"https://update.korvalune.invalid";
std::u16string& update_origin_override();
std::u16string update_origin();

// The text narrowed to, and widened from, the ANSI code page.
std::string narrow(std::u16string_view text);
std::u16string widen(std::string_view text);

}  // namespace demon
