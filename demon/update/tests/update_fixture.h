// update_fixture.h: the update operations on a test machine root: the
// tray's ini files and folders, an environment whose neighbours note what
// they were asked (toasts, balloons, messages, driver commands, the main
// window's close, browser pages), a fixed clock, and the loopback web
// service as the maker's origin.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "common/trace/string_trace.h"
#include "common/trace/tracer.h"
#include "demon/update/tests/web_origin.h"
#include "demon/update/update_env.h"
#include "platform/gui/dialog_driver.h"
#include "platform/machine/path_map.h"
#include "platform/machine/test_root.h"

namespace update_test {

// Builds the environment in which the update service and the dialogs are tested, with callbacks
// that append what they are asked to the fixture's lists. The constructor creates the folders,
// opens the ini files, fills env and turns the global update origin to the loopback service; the
// destructor undoes the global parts. A test prepares files, stored values and answers, builds its
// object from env and reads the lists once the work has ended. A toast is kept together with its
// action, so that a test can run it as a click would. env points back into the fixture, so its
// users must be gone before the fixture is.
struct toast_seen {
    std::u16string title, text, launch;
    std::function<void()> action;
};

// Turns each UTF-16 unit into one char, which is right for ASCII only; that is enough for the
// texts compared here.
inline std::string utf8(std::u16string_view s) { return std::string(s.begin(), s.end()); }

struct update_fixture : ::testing::Test {
    // Declared first, so that it exists before the members that follow and is destroyed after
    // them.
    machine::test_root root;
    web_origin web;
    std::string trace;
    // Keeps the address of trace, which therefore has to be declared above it.
    cl::string_trace sink{&trace};
    cl::cached_ini user_ini, global_ini;
    demon::update_env env;
    // The time in seconds. env.now reads it at the moment of the call, so a change made in a test
    // takes effect from the next call on.
    int64_t now = 2000000000;

    // Guards the lists against callbacks that arrive on other threads. The tests read the lists
    // without it and so must wait for the check or download to end first.
    std::mutex seen_lock;
    std::vector<toast_seen> toasts;
    std::vector<std::pair<std::u16string, std::u16string>> balloons, messages;
    std::vector<std::u16string> commands, pages, web_window_pages;
    int closes = 0;
    bool web_window_available = false;

    update_fixture()
    {
        cl::tracer_add(&cl::msg_tracer, &sink);
        // A global setting, cleared again in the destructor so that it does not go on naming a
        // service that is gone.
        demon::update_origin_override() = web.origin();
        env.data_dir = u"C:\\ProgramData\\Tumo\\Korvalune\\";
        env.install_dir = u"C:\\Program Files\\Korvalune\\";
        env.user_dir = u"C:\\Users\\user\\AppData\\Roaming\\Korvalune\\";
        for (const std::u16string& d : {env.data_dir, env.install_dir, env.user_dir})
            std::filesystem::create_directories(host(d));
        user_ini.write_delay = 0;
        global_ini.write_delay = 0;
        user_ini.set_file(env.user_dir + u"user_data.ini", false);
        global_ini.set_file(env.data_dir + u"global.ini", false);
        env.user_ini = &user_ini;
        env.global_ini = &global_ini;
        // Gives back the key in angle brackets instead of a translated text, so an expected string
        // shows which key was asked for.
        env.text = [](const char* key) { return u"<" + std::u16string(key, key + std::strlen(key)) + u">"; };
        env.toast = [this](std::u16string_view title, std::u16string_view text, std::u16string_view launch,
                           std::function<void()> action) {
            std::lock_guard<std::mutex> g(seen_lock);
            // The views are copied into strings, since the texts behind them need not outlive the
            // call.
            toasts.push_back({std::u16string(title), std::u16string(text), std::u16string(launch), std::move(action)});
        };
        env.balloon = [this](std::u16string_view m, std::u16string_view a) {
            std::lock_guard<std::mutex> g(seen_lock);
            balloons.emplace_back(m, a);
        };
        env.user_message = [this](std::u16string_view m, std::u16string_view l) {
            std::lock_guard<std::mutex> g(seen_lock);
            messages.emplace_back(m, l);
        };
        env.driver_command = [this](std::u16string_view c) {
            std::lock_guard<std::mutex> g(seen_lock);
            commands.emplace_back(c);
        };
        env.close_main_window = [this] {
            std::lock_guard<std::mutex> g(seen_lock);
            ++closes;
        };
        env.open_browser = [this](std::u16string_view a) {
            std::lock_guard<std::mutex> g(seen_lock);
            pages.emplace_back(a);
        };
        env.show_in_web_window = [this](std::u16string_view a) {
            std::lock_guard<std::mutex> g(seen_lock);
            // A page is noted only when the window takes it, and the return value tells the caller
            // whether it did.
            if (web_window_available) web_window_pages.emplace_back(a);
            return web_window_available;
        };
        env.fullscreen = [] { return false; };
        env.user_idle = [] { return false; };
        env.now = [this] { return now; };
    }
    ~update_fixture() override
    {
        // The driver is stopped first, because its callbacks use the fixture's lists and lock. The
        // ini files are closed while root still exists, and the sink is taken out of the tracer
        // before its memory goes.
        gui::dialog_driver_finish();
        user_ini.close();
        global_ini.close();
        demon::update_origin_override().clear();
        cl::tracer_remove(&cl::msg_tracer, &sink);
    }

    static std::filesystem::path host(std::u16string_view windows_path)
    {
        std::filesystem::path out;
        machine::map_path(windows_path, out);
        return out;
    }
    static void write_file(const std::filesystem::path& path, const std::string& text)
    {
        std::filesystem::create_directories(path.parent_path());
        // Binary, so that the bytes on disk are exactly those of text, with no change of line
        // ends.
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string read_file(const std::filesystem::path& path)
    {
        // A file that does not exist reads as an empty text, so a log that was never written
        // compares equal to an empty string.
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::u16string user(std::u16string_view key)
    {
        std::u16string v;
        user_ini.get_string_fresh(u"update", key, v);
        return v;
    }
    bool user_has(std::u16string_view key) { return user_ini.key_exists(u"update", key); }
    void set_user(std::u16string_view key, std::u16string_view value) { user_ini.put_string(u"update", key, value, true); }
    // The versions document with a release (and more elements inside the
    // product element).
    void serve_versions(const std::string& inside, int status = 200)
    {
        web.set("/ml/versions.xml", web_origin::reply(status, "<versions><korvalune>" + inside + "</korvalune></versions>"));
    }
    static std::string version_element(const std::string& name, const std::string& version, const std::string& build,
                                       const std::string& platform = "x64")
    {
        // With release, 13.11 and 10 this yields a release element whose x64 child carries both
        // values, read back as 13.11.10.
        return "<" + name + "><" + platform + " version=\"" + version + "\" build=\"" + build + "\"/></" + name + ">";
    }
    // Every modal dialog is noted by its title and declined (its "Not Now"
    // or "Cancel" button, id 774); message boxes are answered No.
    std::vector<std::u16string> dialogs_seen;
    void decline_dialogs()
    {
        gui::dialog_driver_start(
            [this](gui::hwnd d) {
                {
                    std::lock_guard<std::mutex> g(seen_lock);
                    dialogs_seen.push_back(gui::dialog_title(d));
                }
                // Pressed outside the lock: what the press sets off may call a recorder that takes
                // seen_lock, and one thread must not lock a std::mutex twice.
                gui::dialog_press(d, 774);
            },
            [](const gui::dialog_box_question&) { return 7; });
    }
    void write_welcome(const std::string& text = "Welcome to the new version.")
    {
        // The upgrade and the downgrade window have a text file each, and neither window opens
        // when its file is missing or empty.
        write_file(host(env.install_dir + u"Welcome_text.txt"), text);
        write_file(host(env.install_dir + u"Downgrade_Welcome_Window_Text.txt"), text);
    }
};

}  // namespace update_test
