// status_run_test.cpp: the status window from outside: scripts/run starts
// the driver, the service and the tray program on the headless screen,
// the frame tool's route record and one frame open the port, and the tray
// program's screen, written as PNG, shows the default skin at the bottom
// right of the work area until the port closes; the installed program
// found its icons.
#include <gtest/gtest.h>
#include <png.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/host/tests/run_fixture.h"

using namespace host_test;

namespace {

struct picture {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> bgra;
};

bool read_png(const std::filesystem::path& file, picture& out)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, file.c_str())) return false;
    image.format = PNG_FORMAT_BGRA;
    out.width = image.width;
    out.height = image.height;
    out.bgra.assign(PNG_IMAGE_SIZE(image), 0);
    if (!png_image_finish_read(&image, nullptr, out.bgra.data(), 0, nullptr)) {
        png_image_free(&image);
        return false;
    }
    return true;
}

// Pixels of the default skin's frame (its left and right columns) found at
// a window placed with its left-top corner at (x, y).
int frame_pixels_at(const picture& p, uint32_t x, uint32_t y)
{
    int found = 0;
    for (uint32_t row = 1; row < 63; ++row)
        for (uint32_t column : {0u, 199u}) {
            const size_t at = (size_t(y + row) * p.width + x + column) * 4;
            if (at + 3 < p.bgra.size() && p.bgra[at] == 0x78 && p.bgra[at + 1] == 0x60 && p.bgra[at + 2] == 0x4A)
                ++found;
        }
    return found;
}

// The screen written by the tray program, read until it shows the frame
// (or no longer does) or the time is up.
bool wait_for_frame(const std::filesystem::path& screen, bool shown, int seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        picture p;
        // The default screen: 1920 × 1080, the work area above a 40-pixel
        // taskbar; the 200 × 64 skin sits in its bottom right corner.
        if (read_png(screen, p) && p.width == 1920 && (frame_pixels_at(p, 1720, 976) == 124) == shown) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace

TEST(status_windows_run, the_driver_opens_and_closes_the_status_window_of_a_port)
{
    char folder[] = "/tmp/kv_screen_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    setenv("KORVALUNE_SCREEN_PNG", folder, 1);
    const std::filesystem::path screen = std::filesystem::path(folder) / "korvalune.exe.png";
    {
        run_host host;
        unsetenv("KORVALUNE_SCREEN_PNG");
        ASSERT_EQ(host.started.code, 0) << host.started.out;
        ASSERT_NE(host.started.out.find("the tray program korvalune runs"), std::string::npos) << host.started.out;
        EXPECT_TRUE(wait_for_frame(screen, false, 30));

        ASSERT_EQ(run({ndisframe, "route", "0001"}).code, 0);
        EXPECT_EQ(host.inject({udp_frame(true, 60, 1)}, true), 0);
        EXPECT_NE(kez_says("ports").find("Port 0:"), std::string::npos);
        EXPECT_TRUE(wait_for_frame(screen, true, 30))
            << file_text(host.root.path() / "korvalune.log");

        ASSERT_EQ(run({ndisframe, "route", "--none"}).code, 0);
        EXPECT_TRUE(wait_for_frame(screen, false, 30)) << file_text(host.root.path() / "korvalune.log");

        // The installed program found its icons in its install folder.
        const std::string trace = file_text(host.data_dir / "trace.txt");
        EXPECT_NE(trace.find("daemon v"), std::string::npos) << trace;
        EXPECT_EQ(trace.find("load_icon("), std::string::npos) << trace;
    }
    std::filesystem::remove_all(folder);
}
