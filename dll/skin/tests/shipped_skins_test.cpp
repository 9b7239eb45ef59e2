// shipped_skins_test.cpp: every skin the product ships (each skin folder
// beside the engine), loaded as the web status server loads it and fed
// status records: each element that shows a value draws a low, a middle
// and a high value of its variable differently, and each display key
// presses its active area on an opaque pixel of the area's picture and
// clicks it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>

#include "common/ini/cached_ini.h"
#include "dll/skin/disp_active.h"
#include "dll/skin/skin_window.h"
#include "dll/skin/tests/remote_host_hooks.h"
#include "dll/skin/tests/skin_fixture.h"
#include "dll/skin/tests/test_element.h"
#include "dll/web/status_record.h"
#include "platform/gui/headless.h"
#include "platform/nt/clock.h"

namespace shipped_skins_test {

using namespace skin_test;

class counting_helper : public skin::tu_skin_helper {
public:
    explicit counting_helper(cl::cached_ini* host) : tu_skin_helper(host) {}
    std::unique_ptr<skin::disp_element> make_element(std::u16string_view method, skin::skin_window&) override
    {
        if (method == u"activearea") return std::make_unique<counting_area>();
        return nullptr;
    }
};

// A variable's place in the status record and three values across its
// range: what a skin shows must tell them apart.
struct variable_range {
    std::function<void(web::stat_info&, int64_t)> set;
    int64_t low, middle, high;
};

const std::map<std::u16string, variable_range>& ranges()
{
    using s = web::stat_info;
    auto percent = [](int32_t s::*field) {
        return variable_range{[field](s& r, int64_t v) { r.*field = int32_t(v); }, 0, 50, 100};
    };
    auto rate = [](int32_t s::*field) {
        return variable_range{[field](s& r, int64_t v) { r.*field = int32_t(v); }, 0, 62500, 1250000};
    };
    auto counter = [](int64_t s::*field) {
        return variable_range{[field](s& r, int64_t v) { r.*field = v; }, 0, 1234567, 987654321};
    };
    auto count = [](int32_t s::*field) {
        return variable_range{[field](s& r, int64_t v) { r.*field = int32_t(v); }, 0, 12, 345};
    };
    static const std::map<std::u16string, variable_range> table = {
            {u"rx_speed", percent(&s::rx_speed)},
            {u"tx_speed", percent(&s::tx_speed)},
            {u"total_rx_speed", percent(&s::total_rx_speed)},
            {u"total_tx_speed", percent(&s::total_tx_speed)},
            {u"tx_shape_level", percent(&s::tx_queue_level)},
            {u"rx_shape_level", percent(&s::rx_rwin_reduce_level)},
            {u"budget_level", percent(&s::budget_level)},
            {u"perc_v6", percent(&s::perc_v6)},
            {u"rx_scale", rate(&s::rx_scale)},
            {u"tx_scale", rate(&s::tx_scale)},
            {u"curr_rx_scale", rate(&s::curr_rx_scale)},
            {u"curr_tx_scale", rate(&s::curr_tx_scale)},
            {u"cps", rate(&s::cps)},
            {u"rx_cps", rate(&s::rx_cps)},
            {u"tx_cps", rate(&s::tx_cps)},
            {u"tx_cps_slow", rate(&s::tx_cps_slow)},
            {u"rx_cps_slow", rate(&s::rx_cps_slow)},
            {u"rx_cnt", counter(&s::rx_cnt)},
            {u"tx_cnt", counter(&s::tx_cnt)},
            {u"rx_data_cnt", counter(&s::rx_data_cnt)},
            {u"tx_data_cnt", counter(&s::tx_data_cnt)},
            {u"rx_bytes", counter(&s::rx_bytes)},
            {u"tx_bytes", counter(&s::tx_bytes)},
            {u"tx_shape_fast", counter(&s::tx_shape_fast)},
            {u"tx_shape_slow", counter(&s::tx_shape_slow)},
            {u"rx_shape_slow", counter(&s::rx_shape_slow)},
            {u"tcp_cnt", count(&s::tcp_cnt)},
            {u"udp_cnt", count(&s::udp_cnt)},
            {u"tcp_udp_cnt", count(&s::tcp_udp_cnt)},
            {u"ping_time", variable_range{[](s& r, int64_t v) { r.ping_time = int32_t(v); }, 0, 120, 999}},
    };
    return table;
}

// The element kinds whose picture follows their value; motions loop,
// deltas show changes, and activates and faders steer other elements.
bool shows_its_value(const std::u16string& method)
{
    return method == u"text" || method == u"animation" || method == u"slider" || method == u"history";
}

// The skin files of every shipped skin folder.
std::vector<std::filesystem::path> shipped_skin_files()
{
    std::vector<std::filesystem::path> files;
    for (const auto& folder : std::filesystem::directory_iterator(SHIPPED_SKINS)) {
        const std::string name = folder.path().filename().string();
        if (!folder.is_directory() || name.size() < 5 || name.compare(name.size() - 5, 5, "_skin") != 0) continue;
        for (const auto& file : std::filesystem::directory_iterator(folder.path()))
            if (file.path().extension() == ".ini") files.push_back(file.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

class shipped_skins : public skin_fixture {
protected:
    shipped_skins()
    {
        gui::headless_reset();
        remote_host().clear();
        host.write_delay = 0;
        host.set_file(u"C:\\skins\\host.ini", false);
    }
    ~shipped_skins() override { window.reset(); }

    // The skin's folder copied below C:\skins and loaded as a remote skin,
    // which maps its display keys.
    bool load(const std::filesystem::path& file)
    {
        const std::filesystem::path to = root.path() / "c" / "skins" / file.parent_path().filename();
        std::filesystem::create_directories(to);
        std::filesystem::copy(file.parent_path(), to, std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
        window = std::make_shared<skin::skin_window>(u"net1", std::make_unique<counting_helper>(&host));
        window->remote = true;
        window->error_boxes = false;
        window->status = &record;
        const std::u16string path =
                wide("C:\\skins\\" + file.parent_path().filename().string() + "\\" + file.filename().string());
        return window->load(path, window);
    }
    // One value pass and the picture the paint delivers, as the web status
    // server's timer would run them, after a second passed.
    std::vector<uint32_t> pass()
    {
        clock.advance_ms(1000);
        {
            std::lock_guard<std::recursive_mutex> guard(window->window_lock);
            window->update_values();
        }
        {
            cl::mutex_auto guard(&window->throttle.lock);
            window->paint();
        }
        std::lock_guard<std::mutex> guard(remote_host().lock);
        std::vector<uint32_t> picture;
        if (!remote_host().pictures.empty()) picture = std::move(remote_host().pictures.back());
        remote_host().pictures.clear();
        remote_host().alphas.clear();
        return picture;
    }
    // The pixels of an element's rectangle in a delivered picture.
    std::vector<uint32_t> crop(const std::vector<uint32_t>& picture, const skin::rect& r) const
    {
        std::vector<uint32_t> part;
        const int32_t w = window->main_rect.width();
        for (int32_t y = r.top; y < r.bottom; ++y)
            for (int32_t x = r.left; x < r.right; ++x) {
                const size_t at = size_t(y - window->main_rect.top) * size_t(w) + size_t(x - window->main_rect.left);
                part.push_back(at < picture.size() ? picture[at] : 0);
            }
        return part;
    }
    // What an element shows once the value has settled: passes until its
    // rectangle stays the same (sliders step, graphs fill their history).
    std::vector<uint32_t> settled(const skin::rect& r)
    {
        std::vector<uint32_t> last = crop(pass(), r);
        for (int i = 0; i < 300; ++i) {
            std::vector<uint32_t> now = crop(pass(), r);
            if (now == last) return now;
            last = std::move(now);
        }
        ADD_FAILURE() << "the element never settles";
        return last;
    }

    nt::fake_clock clock;
    cl::cached_ini host;
    web::stat_info record{};
    std::shared_ptr<skin::skin_window> window;
};

TEST_F(shipped_skins, each_element_draws_the_range_of_its_value)
{
    const std::vector<std::filesystem::path> files = shipped_skin_files();
    ASSERT_FALSE(files.empty()) << SHIPPED_SKINS;
    for (const std::filesystem::path& file : files) {
        SCOPED_TRACE(file.string());
        trace.clear();
        ASSERT_TRUE(load(file)) << trace;
        EXPECT_EQ(trace.find("Error reading skin"), std::string::npos) << trace;
        size_t checked = 0;
        for (const skin::value_binding& b : window->bindings) {
            if (b.code < 0 || !shows_its_value(b.element->method)) continue;
            const std::u16string name = skin::skin_variable_names[b.code];
            SCOPED_TRACE(narrow(b.section) + " shows " + narrow(name));
            const auto range = ranges().find(name);
            ASSERT_NE(range, ranges().end()) << "no range known for the variable; add it to the table";
            record = web::stat_info{};
            std::vector<std::vector<uint32_t>> shown;
            for (int64_t v : {range->second.low, range->second.middle, range->second.high}) {
                range->second.set(record, v);
                shown.push_back(settled(b.element->r));
            }
            EXPECT_NE(shown[0], shown[1]) << "low and middle look the same";
            EXPECT_NE(shown[1], shown[2]) << "middle and high look the same";
            EXPECT_NE(shown[0], shown[2]) << "low and high look the same";
            ++checked;
        }
        EXPECT_GT(checked, 0u) << "a skin that shows no value";
    }
}

TEST_F(shipped_skins, each_display_key_presses_an_opaque_pixel_of_its_area_and_clicks_it)
{
    for (const std::filesystem::path& file : shipped_skin_files()) {
        SCOPED_TRACE(file.string());
        ASSERT_TRUE(load(file)) << trace;
        for (int32_t n = 1; n <= skin::display_key_count; ++n) {
            if (window->display_key_sections[size_t(n - 1)].empty()) continue;
            SCOPED_TRACE("display key " + std::to_string(n));
            auto* area = dynamic_cast<counting_area*>(window->display_keys[size_t(n - 1)]);
            ASSERT_NE(area, nullptr) << "the key names no active area";
            int32_t x = 0, y = 0;
            area->press_point(x, y);
            // The pixel under the press in the frames of the states it
            // passes (normal, hover and pressed) is opaque.
            if (const skin::canvas* strip = area->bitmap) {
                for (int32_t state : {skin::area_normal, skin::area_pressed, skin::area_hover}) {
                    const uint32_t f = state < area->frames ? uint32_t(state) : 0;
                    const skin::frame_box& box = strip->frame_boxes.at(f);
                    const int32_t fx = x - area->r.left - box.x, fy = y - area->r.top - box.y;
                    ASSERT_TRUE(fx >= 0 && fx < box.width && fy >= 0 && fy < box.height)
                            << "the press at " << x << "," << y << " misses frame " << f;
                    const uint32_t pixel =
                            strip->pixels[size_t(f) * size_t(area->area) + size_t(fy) * size_t(box.width) + size_t(fx)];
                    EXPECT_GT(pixel >> 24, 0u) << "frame " << f << " is transparent at " << x << "," << y;
                }
            }
            // The key through the remote host: the press shows the pressed
            // state, the release clicks.
            {
                std::lock_guard<std::mutex> guard(remote_host().lock);
                remote_host().keydowns.insert(n);
            }
            pass();
            EXPECT_EQ(area->state, skin::area_pressed);
            EXPECT_EQ(area->clicks, 0);
            {
                std::lock_guard<std::mutex> guard(remote_host().lock);
                remote_host().keyups.insert(n);
            }
            pass();
            EXPECT_EQ(area->clicks, 1);
        }
    }
}

}  // namespace shipped_skins_test
