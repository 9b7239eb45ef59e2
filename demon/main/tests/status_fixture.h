// status_fixture.h: the status windows in this process: the main window,
// the default skin and skins of given sizes in the install folder, the
// driver's status records as test memory, the passive timers on a fake
// clock, and the thread's messages run on demand.
#pragma once

#include <array>
#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "common/timer/global_timers.h"
#include "demon/main/main_window.h"
#include "demon/main/status_windows.h"
#include "demon/main/tests/tray_fixture.h"
#include "platform/gui/headless.h"
#include "platform/gui/window_system.h"
#include "platform/nt/clock.h"

namespace status_test {

// The thread's queued messages run; true when WM_QUIT was among them.
inline bool pump()
{
    bool quit = false;
    gui::msg m;
    while (gui::peek_message_w(&m, nullptr, 0, 0, gui::pm_remove)) {
        if (m.message == gui::wm_quit) {
            quit = true;
            continue;
        }
        gui::dispatch_message_w(&m);
    }
    return quit;
}

// A 32-bit BMP with alpha, rows bottom-up; pixel(x, y) gives 0xAARRGGBB
// with y from the top.
template <class Pixel>
std::string bmp32(int32_t width, int32_t height, Pixel pixel)
{
    std::string out(54, '\0');
    auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&out[at], &v, 4); };
    auto put16 = [&](size_t at, uint16_t v) { std::memcpy(&out[at], &v, 2); };
    out[0] = 'B';
    out[1] = 'M';
    const uint32_t data = uint32_t(width * height * 4);
    put32(2, 54 + data);
    put32(10, 54);
    put32(14, 40);
    put32(18, uint32_t(width));
    put32(22, uint32_t(height));
    put16(26, 1);
    put16(28, 32);
    put32(34, data);
    for (int32_t y = height - 1; y >= 0; --y)
        for (int32_t x = 0; x < width; ++x) {
            const uint32_t p = pixel(x, y);
            out.append(reinterpret_cast<const char*>(&p), 4);
        }
    return out;
}

inline std::u16string value_of(cl::cached_ini& ini, std::u16string_view section, std::u16string_view key)
{
    std::u16string v;
    ini.get_string(section, key, v);
    return v;
}

using record = std::array<uint8_t, demon::stat_info_size>;

struct status_fixture : tray_test::tray_fixture {
    nt::fake_clock clock;
    cl::timer_handle probe{nullptr};
    std::vector<record> records = std::vector<record>(4);
    std::atomic<size_t> shown{0};
    static inline std::atomic<int> advice_calls{0};

    status_fixture()
    {
        gui::headless_reset();
        cl::timer_threads_start(nullptr, nullptr);
        // The "fast" thread is in its loop once a job of it has run.
        std::promise<void> running;
        cl::add_timer(&cl::fast_timer, &probe, [&] { running.set_value(); }, 0, cl::timer_one_shot);
        running.get_future().wait_for(std::chrono::seconds(30));
        cl::cancel_timer(&probe, true);
        make_main_window();
        install_default_skin();
        advice_calls = 0;
        demon::set_calibration_advice([] { ++advice_calls; });
        demon::set_share_mapper([this](std::string_view name) -> uint64_t {
            const size_t i = size_t(std::stoul(std::string(name.substr(9))));
            return i < shown ? uint64_t(reinterpret_cast<uintptr_t>(records[i].data())) : 0;
        });
        for (record& r : records) r.fill(0);
    }
    ~status_fixture() override
    {
        demon::clear_status_windows();
        pump();
        demon::set_calibration_advice(nullptr);
        demon::forget_app_visibility();
        demon::set_share_mapper(nullptr);
        cl::timer_threads_stop();
    }

    web::stat_info& info(size_t i) { return *reinterpret_cast<web::stat_info*>(records[i].data()); }
    // An active record of a port.
    void set_port(size_t i, std::u16string_view name, int32_t window_open = 0)
    {
        record& r = records[i];
        r.fill(0);
        const uint32_t size = demon::stat_info_size;
        std::memcpy(r.data(), &size, 4);
        info(i).stat_info_used = true;
        info(i).window_open = window_open;
        std::memcpy(r.data() + demon::stat_info_port_name, name.data(), name.size() * 2);
        shown = std::max<size_t>(shown, i + 1);
    }
    // One pass of the port-list update with the jobs it posted run.
    void tick()
    {
        demon::handle_window_event();
        pump();
    }
    // Time passes in steps of 5 ms, each followed by a cycle of the "fast"
    // timer and the window thread's messages.
    void run_fast(uint32_t ms)
    {
        for (uint32_t t = 0; t < ms; t += 5) {
            clock.advance_ms(5);
            cl::fast_timer.shutdown(0);
            pump();
        }
    }
    // A skin below the install folder with a background of that size,
    // opaque but for its left-top pixel; the port's window takes it.
    void skin_for(std::u16string_view port, const std::string& folder, int32_t width, int32_t height,
                  int32_t x_ofs = 0, int32_t y_ofs = 0)
    {
        const std::filesystem::path dir = install_file(std::u16string(folder.begin(), folder.end()));
        std::filesystem::create_directories(dir);
        tray_test::write_file(dir / "bg.bmp", bmp32(width, height, [](int32_t x, int32_t y) {
                                  return x == 0 && y == 0 ? 0u : 0xFF336699u;
                              }));
        tray_test::write_file(dir / "net.ini", "[All]\nVersion=tumoskin v1.0\nName=" + folder +
                                                   "\nBackground=bg.bmp\nx_ofs=" + std::to_string(x_ofs) +
                                                   "\ny_ofs=" + std::to_string(y_ofs) + "\n");
        demon::tray().user_ini.put_string(std::u16string(port), u"skinfile",
                                          std::u16string(folder.begin(), folder.end()) + u"\\net.ini", true);
    }
    demon::window_ref window(int32_t index) { return demon::status_window_holder(index).window; }
};

}  // namespace status_test
