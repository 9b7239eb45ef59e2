// status_traffic_run_test.cpp: a port's status window as a user sees it on
// an X server: scripts/run starts the driver, the service and the tray
// program on an Xvfb of the test's own, the frame tool opens the port and
// then sends traffic in from the wire, and the default skin's received
// bytes, speed bar and history graph on screen move with the traffic; the
// bar falls back when it stops.
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "common/window/tests/xvfb_server.h"
#include "platform/host/tests/run_fixture.h"

using namespace host_test;

namespace {

// Where the tray program places the default skin (200 × 64) on a 1920 ×
// 1080 screen without a window manager: the work area is the whole screen,
// the window sits in its bottom right corner.
constexpr int16_t window_left = 1920 - 200, window_top = 1080 - 64;
constexpr uint32_t skin_frame = 0x4A6078;   // the colour of the skin's border

// An area of the skin, as its net.ini gives it (left, top, right, bottom).
struct area {
    int16_t left, top, right, bottom;
    int width() const { return right - left; }
    int height() const { return bottom - top; }
};
constexpr area received_text{8, 6, 110, 24}, speed_bar{116, 11, 168, 19}, graph{9, 29, 191, 56};

// The status window's pixels as the X server shows them (0xRRGGBB, rows
// from the top), empty when the shot failed.
struct shot {
    std::vector<uint32_t> pixels;
    uint32_t at(int x, int y) const { return pixels[size_t(y) * 200 + size_t(x)]; }
    // Pixels of the area (from column `from` of it on) that differ from
    // the same pixels of `other`.
    int differing(const shot& other, const area& a, int from = 0) const
    {
        int n = 0;
        for (int y = a.top; y < a.bottom; ++y)
            for (int x = a.left + from; x < a.right; ++x)
                n += at(x, y) != other.at(x, y);
        return n;
    }
    // The skin's left and right border columns are whole: the window is
    // there and fully faded in.
    bool framed() const
    {
        if (pixels.empty()) return false;
        for (int y = 1; y < 63; ++y)
            if (at(0, y) != skin_frame || at(199, y) != skin_frame) return false;
        return true;
    }
};

shot take_shot(xcb_connection_t* x, xcb_window_t root)
{
    shot s;
    xcb_get_image_reply_t* image = xcb_get_image_reply(
        x, xcb_get_image(x, XCB_IMAGE_FORMAT_Z_PIXMAP, root, window_left, window_top, 200, 64, ~0u), nullptr);
    if (!image) return s;
    if (xcb_get_image_data_length(image) == 200 * 64 * 4) {
        s.pixels.resize(200 * 64);
        std::memcpy(s.pixels.data(), xcb_get_image_data(image), 200 * 64 * 4);
        for (uint32_t& p : s.pixels) p &= 0xFFFFFF;
    }
    free(image);
    return s;
}

using clock_type = std::chrono::steady_clock;

// Shots taken (after `between` ran) until `done` says so of one or the
// deadline passed; the last shot.
template <class Between, class Done>
shot shoot_until(xcb_connection_t* x, xcb_window_t root, int seconds, Between between, Done done)
{
    const auto deadline = clock_type::now() + std::chrono::seconds(seconds);
    shot s;
    do {
        between();
        s = take_shot(x, root);
        if (done(s)) break;
    } while (clock_type::now() < deadline);
    return s;
}

// The display's name in DISPLAY and the tray program on it, for as long as
// the case runs.
struct x11_desktop {
    explicit x11_desktop(const std::string& display)
    {
        setenv("DISPLAY", display.c_str(), 1);
        setenv("KORVALUNE_GUI", "x11", 1);
    }
    ~x11_desktop()
    {
        unsetenv("DISPLAY");
        unsetenv("KORVALUNE_GUI");
    }
};

}  // namespace

TEST(status_windows_run_x11, the_bar_and_the_graph_on_screen_move_while_traffic_passes_the_port)
{
    window_test::xvfb_server server;
    if (!server.start()) GTEST_SKIP() << "no Xvfb to start";
    xcb_connection_t* x = xcb_connect(server.display.c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(x));
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(x)).data->root;
    {
        const x11_desktop desktop(server.display);
        run_host host;   // stopped (the tray program first) before the server ends
        ASSERT_EQ(host.started.code, 0) << host.started.out;
        ASSERT_NE(host.started.out.find("the tray program korvalune runs"), std::string::npos) << host.started.out;
        const std::string log = (host.root.path() / "korvalune.log").string();
        pinger_off();

        // The route record and one frame out open the port, and the driver's
        // record opens its window.
        ASSERT_EQ(run({ndisframe, "route", "0001"}).code, 0);
        EXPECT_EQ(host.inject({udp_frame(true, 60, 1)}, true), 0);
        // The shots between rounds of traffic are paced by the rounds, the
        // others by a short pause.
        const auto nothing = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
        const shot idle = shoot_until(x, root, 60, nothing, [](const shot& s) { return s.framed(); });
        ASSERT_TRUE(idle.framed()) << file_text(log);
        // Idle, the window stays as it is: the bar empty, the graph flat.
        const shot still = take_shot(x, root);
        ASSERT_EQ(still.differing(idle, speed_bar) + still.differing(idle, graph), 0);

        // Traffic in from the wire, as long as it takes the window to show
        // it: 100 full frames a round.
        frames burst;
        for (uint8_t i = 0; i < 100; ++i) burst.push_back(udp_frame(false, 1500, i));
        const std::filesystem::path file = host.root.path() / "burst.pcap";
        write_pcap(file, burst);
        int rounds = 0;
        const auto send = [&] {
            EXPECT_EQ(run({ndisframe, "inject", "0001", "wire", file.string()}).code, 0);
            ++rounds;
        };
        const auto bar_and_graph_moved = [&](const shot& s) {
            // Above the graph's bottom rows, where the idle line lies.
            const area raised{graph.left, graph.top, graph.right, int16_t(graph.bottom - 2)};
            return s.differing(idle, speed_bar) > 0 && s.differing(idle, raised) > 0;
        };
        const shot busy = shoot_until(x, root, 120, send, bar_and_graph_moved);
        ASSERT_TRUE(busy.framed());
        EXPECT_TRUE(bar_and_graph_moved(busy))
            << rounds << " rounds of traffic; the driver's record:\n"
            << kez_says("0 stat_info") << file_text(log);
        EXPECT_GT(busy.differing(idle, received_text), 0);
        // The skin's bar (direction 1) grows from its right end leftward, in
        // the skin's bar colour.
        EXPECT_EQ(busy.at(speed_bar.right - 1, speed_bar.top + speed_bar.height() / 2), 0x5AC882u);

        // Without traffic the bar empties again, and the graph's newest
        // points lie on its idle line.
        const shot after = shoot_until(x, root, 60, nothing, [&](const shot& s) {
            return s.differing(idle, speed_bar) == 0 && s.differing(idle, graph, graph.width() - 2) == 0;
        });
        EXPECT_EQ(after.differing(idle, speed_bar), 0) << kez_says("0 stat_info");
        EXPECT_EQ(after.differing(idle, graph, graph.width() - 2), 0) << kez_says("0 stat_info");
        // The graph still shows the traffic that passed.
        EXPECT_GT(after.differing(idle, graph), 0);
    }
    xcb_disconnect(x);
}
