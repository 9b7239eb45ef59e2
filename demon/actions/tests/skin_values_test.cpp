// skin_values_test.cpp: the status-values text of a window, its PNG
// snapshot in straight alpha under the file-name part of the name given,
// and the skin test on a fake clock.
#include <gtest/gtest.h>

#include <thread>

#include "demon/actions/skin_values.h"
#include "demon/actions/tests/skin_window_fixture.h"
#include "platform/gui/image_decode.h"
#include "platform/nt/clock.h"

namespace {

using action_test::tray_skin_window;

// Checks the status-values text, the PNG snapshot and the simulated animation of a status window
// against values worked out by hand. The window tests load plain_skin over the fixture's 40 by 20
// background of 0x204060, then change the fixture's own record or the window's pixels directly.
// Calls that take an index find nothing, because the fixture's window is not in the list, so the
// tests pass the window itself. The simulation is tested twice: as a single step on a bare record,
// and as a whole run on a second thread driven by the fake clock.
const std::string plain_skin = "[disp_a]\nmethod=activearea\nrect=0,0,10,10\naction=none\n";

TEST_F(tray_skin_window, the_status_values_text_names_every_variable)
{
    ASSERT_TRUE(load(plain_skin));
    EXPECT_EQ(demon::skin_status_values(0), u"");   // no window in the list
    record.rx_speed = 5;
    record.tx_cnt = -3;
    record.tx_queue_level = 7;
    record.variance = 0xFFFFFFFF;
    record.perc_v6 = 42;
    const std::u16string name = u"Web";
    std::copy(name.begin(), name.end(), record.slots[0].name);
    // With the top bit set this shows that speeds print unsigned, as 2147483648; variance is
    // checked the same way, while tx_cnt has to keep its sign.
    record.slots[0].speed = 0x80000000;
    // With the array full, the reader of the name has to stop at the array's end. Slot names count
    // from 1, so index 9 comes out as slot10.
    std::fill(std::begin(record.slots[9].name), std::end(record.slots[9].name), u'x');   // no NUL
    // The indicator is marked seen before the message arrives, so the message is still expected to
    // count as new in msg_avail. Its leading 1 shows up as msg2, since those names count from 1.
    demon::set_indicator_seen_tick(cl::tick_count());
    demon::handle_add_msg(u"1 C:\\a.txt");
    const std::u16string text = demon::status_values_text(*window);
    const std::string narrow(text.begin(), text.end());
    EXPECT_TRUE(narrow.starts_with("open:0,rx_speed:5,tx_speed:0,rx_scale:0,")) << narrow;
    for (const char* part : {",tx_cnt:-3,", ",tx_shape_level:7,", ",slot1_name:Web,slot1_speed:2147483648,",
                             ",slot10_name:xxxxxxxxxxxxxxxxxxxxxxxx,slot10_speed:0,", ",variance:4294967295,",
                             ",msg_avail:1,msg1:0,msg2:1,msg3:0,"})
        EXPECT_NE(narrow.find(part), std::string::npos) << part << "\n" << narrow;
    EXPECT_TRUE(narrow.ends_with(",msg8:0,perc_v6:42")) << narrow;
    window->status = nullptr;
    EXPECT_EQ(demon::status_values_text(*window), u"");
}

TEST_F(tray_skin_window, the_snapshot_is_written_in_straight_alpha_to_the_file_it_names)
{
    ASSERT_TRUE(load(plain_skin));
    EXPECT_EQ(demon::port_skin_write_png(0, u"x.png"), u"");   // no window in the list
    EXPECT_EQ(demon::port_skin_write_png(0, u""), u"");
    window->background.pixels[0] = 0x80400000;   // alpha 128, red 64 premultiplied
    const std::u16string user = demon::tray().user_dir;
    const std::u16string first = demon::write_window_png(*window, u"a.png");
    EXPECT_EQ(first, user + u"a.png");
    const std::u16string second = demon::write_window_png(*window, u"..\\..\\b.png");   // the name part only
    EXPECT_EQ(second, user + u"b.png");
    // Both files are read after the second write, so moving to another name must leave the first
    // file complete.
    for (const std::u16string& path : {first, second}) {
        gui::argb_image image;
        ASSERT_TRUE(gui::decode_image(tray_test::read_file(tray_test::host_path(path)), image));
        ASSERT_EQ(image.width, 40u);
        ASSERT_EQ(image.height, 20u);
        // Straight red is 64 × 255 / 128 = 127.5, cut to 127 (0x7F). The opaque pixel beside it
        // comes back unchanged.
        EXPECT_EQ(image.pixels[0], 0x807F0000u);
        EXPECT_EQ(image.pixels[1], 0xFF204060u);
    }
    // The same name again rewrites the open file in place.
    window->background.pixels[1] = 0xFF000000;
    demon::write_window_png(*window, u"b.png");
    gui::argb_image image;
    ASSERT_TRUE(gui::decode_image(tray_test::read_file(tray_test::host_path(second)), image));
    EXPECT_EQ(image.pixels[1], 0xFF000000u);
}

TEST(skin_test_steps, a_step_moves_the_rates_and_counters)
{
    web::stat_info r{};
    r.rx_scale = 95000;
    r.tx_scale = 16000;
    r.rx_speed = 50;
    r.tx_speed = 10;
    r.rx_cps = 7;
    r.tx_cps = 9;
    demon::simulate_status_step(r);
    // 9 is the larger of the two old rates, so cps is taken before the step overwrites them.
    EXPECT_EQ(r.cps, 9);
    // Speeds act as percentages of the scales: 95000 × 50 / 100 = 47500 here and 16000 × 10 / 100
    // = 1600 for transmit.
    EXPECT_EQ(r.rx_cps, 47500);
    EXPECT_EQ(r.tx_cps, 1600);
    EXPECT_GE(r.total_rx_speed, 50);
    EXPECT_LE(r.total_rx_speed, 100);
    EXPECT_EQ(r.rx_cnt, 1);
    EXPECT_EQ(r.rx_bytes, 750);
    EXPECT_EQ(r.tx_bytes, 28);
    demon::simulate_status_step(r);
    EXPECT_EQ(r.rx_cnt, 2);
    // Only the sum is fixed, so the check does not depend on which of the two counters took which
    // step.
    EXPECT_EQ(r.tx_cnt + r.tx_data_cnt, 2);   // every second step
}

TEST_F(tray_skin_window, the_skin_test_animates_a_window_and_gives_its_record_back)
{
    demon::skin_test_thread();   // no window in the list: ends at once
    EXPECT_FALSE(demon::skin_test_running);

    // Declared ahead of the thread and joined before the scope ends, so the clock outlives every
    // wait made on it.
    nt::fake_clock clock;
    ASSERT_TRUE(load(plain_skin));
    window->refresh_period = 40;
    window->refresh_users = 1;   // shown, its display refresh running
    std::atomic<bool> done{false};
    std::atomic<int32_t> max_rx_cps{0};
    std::thread test([&] {
        demon::run_skin_test(window);
        done = true;
    });
    // The test's waits end as the fake clock passes them; bounded in steps.
    for (int i = 0; i < 2000000 && !done; ++i) {
        // The bound allows 2,000,000 × 10 ms, or 20,000 seconds of fake time.
        clock.advance_ms(10);
        // The other thread swaps window->status, so the pointer and the record behind it are read
        // under the window's lock.
        std::lock_guard<std::recursive_mutex> guard(window->window_lock);
        if (window->status != &record && window->status)
            max_rx_cps = std::max(max_rx_cps.load(), window->status->rx_cps);
        std::this_thread::yield();
    }
    test.join();
    EXPECT_FALSE(demon::skin_test_running);
    EXPECT_EQ(window->status, &record);
    EXPECT_EQ(window->refresh_users, 1);
    EXPECT_NE(window->refresh_job.load(), nullptr);
    // The fixture's record still has no counts, so the simulated steps went to a record of their
    // own.
    EXPECT_EQ(record.rx_cnt, 0);
    EXPECT_GT(max_rx_cps.load(), 0);
}

}  // namespace
