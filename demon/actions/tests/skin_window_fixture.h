// skin_window_fixture.h: the tray program on a test machine root with a status
// window of its own (not in the status-window list) that loads skins
// written on the spot, the program's timers running, and the user messages
// empty.
#pragma once

#include <memory>
#include <string>

#include "common/timer/global_timers.h"
#include "demon/actions/tray_skin_host.h"
#include "demon/main/tests/tray_fixture.h"
#include "demon/messages/user_messages.h"
#include "dll/skin/skin_error.h"
#include "dll/skin/skin_window.h"
#include "dll/web/status_record.h"
#include "platform/gui/headless.h"

namespace action_test {

// A 24-bit bottom-up BMP of one colour (0xRRGGBB).
inline std::string solid_bmp(int32_t width, int32_t height, uint32_t rgb)
{
    const uint32_t row = (uint32_t(width) * 3 + 3) & ~3u, data = row * uint32_t(height);
    std::string out(54 + data, '\0');
    auto put = [&](size_t at, uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out[at + size_t(i)] = char(v >> (8 * i) & 0xFF);
    };
    out[0] = 'B', out[1] = 'M';
    put(2, uint32_t(out.size()), 4), put(10, 54, 4), put(14, 40, 4), put(18, uint32_t(width), 4);
    put(22, uint32_t(height), 4), put(26, 1, 2), put(28, 24, 2), put(34, data, 4);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) put(54 + size_t(y) * row + size_t(x) * 3, rgb, 3);
    return out;
}

inline std::string narrow(std::u16string_view s) { return std::string(s.begin(), s.end()); }

struct tray_skin_window : tray_test::tray_fixture {
    std::shared_ptr<skin::skin_window> window;
    web::stat_info record{};

    tray_skin_window()
    {
        gui::headless_reset();
        cl::timer_threads_start(nullptr, nullptr);
        demon::reset_user_messages();
        tray_test::write_file(tray_test::host_path(install_dir + u"skins\\t\\bg.bmp"), solid_bmp(40, 20, 0x204060));
    }
    ~tray_skin_window() override
    {
        window.reset();
        pump();
        cl::timer_threads_stop();
        demon::reset_user_messages();
        demon::set_indicator_seen_tick(0);
    }
    // A window of port "Port" with the skin's element sections; true when
    // the parse went through.
    bool load(const std::string& sections)
    {
        tray_test::write_file(tray_test::host_path(install_dir + u"skins\\t\\net.ini"),
                              "[All]\nVersion=tumoskin v1.0\nName=T\nBackground=" + narrow(install_dir) +
                                  "skins\\t\\bg.bmp\n" + sections);
        window = std::make_shared<skin::skin_window>(
                u"Port", std::make_unique<demon::tray_skin_host>(&demon::tray().user_ini, install_dir));
        window->error_boxes = false;
        window->status = &record;
        try {
            window->create(install_dir + u"skins\\t\\net.ini");
        } catch (const skin::skin_error& e) {
            const std::u16string& m = e.message();
            ADD_FAILURE() << std::string(m.begin(), m.end());
            return false;
        }
        return true;
    }
    template <typename T> T& element(const std::u16string& section)
    {
        skin::value_binding* b = window->find_element(section);
        if (!b) throw std::runtime_error("element not loaded");
        return dynamic_cast<T&>(*b->element);
    }
    // Lets the jobs due on the slow timer run.
    static void run_slow_jobs() { cl::slow_timer.stop_wait(0); }
    static void pump()
    {
        gui::msg m;
        while (gui::peek_message_w(&m, nullptr, 0, 0, gui::pm_remove)) gui::dispatch_message_w(&m);
    }
    std::string shell_log() { return tray_test::read_file(root.path() / "shell_execute.log"); }
};

}  // namespace action_test
