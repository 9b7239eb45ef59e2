// bgraph_test.cpp: the bandwidth graph: the BMP answer of "/util?f=bgraph",
// the totals it writes into global.ini, which curves it draws and where,
// the vertical scale, and a missing background.
#include "dll/web/bgraph.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/format/value_text.h"
#include "common/trace/string_trace.h"
#include "common/trace/tracer.h"
#include "dll/web/tests/web_fixture.h"
#include "dll/web/usage_cache.h"
#include "dll/web/web_server.h"
#include "platform/nt/clock.h"
#include "platform/win32/sync/time.h"

namespace {

using web_test::web_fixture;

int64_t file_time(uint16_t year, uint16_t month, uint16_t day)
{
    return web_test::noon_file_time(year, month, day);
}

uint32_t u32_at(const std::string& s, size_t at)
{
    uint32_t v = 0;
    std::memcpy(&v, s.data() + at, 4);
    return v;
}

// The picture of a BMP answer: 32-bit pixels, bottom-up rows.
struct bmp_view {
    const std::string& file;
    int32_t width() const { return int32_t(u32_at(file, 18)); }
    int32_t height() const { return int32_t(u32_at(file, 22)); }
    // 0x00RRGGBB of the pixel at (x, y), y counted from the top.
    uint32_t rgb(int32_t x, int32_t y) const
    {
        return u32_at(file, 54 + (size_t(height() - 1 - y) * size_t(width()) + size_t(x)) * 4) & 0xFFFFFF;
    }
};

bool near_colour(uint32_t rgb, uint32_t want)
{
    for (int shift : {0, 8, 16})
        if (std::abs(int(rgb >> shift & 0xFF) - int(want >> shift & 0xFF)) > 24) return false;
    return true;
}

// The topmost row that holds a pixel of the colour, -1 when none.
int32_t top_row_of(const bmp_view& b, uint32_t colour)
{
    for (int32_t y = 0; y < b.height(); ++y)
        for (int32_t x = 0; x < b.width(); ++x)
            if (near_colour(b.rgb(x, y), colour)) return y;
    return -1;
}

class bgraph : public web_fixture {
protected:
    void SetUp() override
    {
        web::usage_cache_clear();
        std::filesystem::create_directories(data_dir() / "logs");
        std::filesystem::create_directories(data_dir() / "pub" / "images");
        std::filesystem::copy_file(std::filesystem::path(PUB_IMAGES) / "bgraph.bmp",
                                   data_dir() / "pub" / "images" / "bgraph.bmp");
        cl::tracer_add(&cl::error_tracer, &sink);
    }
    void TearDown() override
    {
        cl::tracer_remove(&cl::error_tracer, &sink);
        web_fixture::TearDown();
        web::usage_cache_clear();
    }
    // The current month June 2025 (30 days): day d of it carries rx and tx
    // of the item total and of the program x.exe.
    void write_june(const std::string& days)
    {
        std::ofstream(data_dir() / "logs" / "2025-06.ini") << days;
    }
    // Draws with these graph keys in global.ini [All]; the answer's body.
    std::string draw(const std::string& keys)
    {
        start_server(keys);
        nt::fake_clock clock(file_time(2025, 6, 20));
        const web_test::reply r = get("/util?f=bgraph");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("Content-Type"), "image/bmp");
        return r.body;
    }
    std::string ini_value(const std::string& key)
    {
        const std::string ini = read_file("global.ini");
        const size_t at = ini.find("\n" + key + "=");
        if (at == std::string::npos) return "<missing>";
        const size_t begin = at + key.size() + 2;
        return ini.substr(begin, ini.find_first_of("\r\n", begin) - begin);
    }

    std::string errors;
    cl::string_trace sink{&errors};
};

TEST_F(bgraph, without_keys_the_answer_is_the_background_as_a_32_bit_bmp_and_the_totals_are_empty)
{
    write_june("[totals 2025-06-03]\ntotal=5000 100\n");
    const std::string body = draw("graph_tot_rx1=17\ngraph_tot_tx4=9\n");
    ASSERT_EQ(body.size(), 728054u);
    EXPECT_EQ(body.substr(0, 2), "BM");
    EXPECT_EQ(u32_at(body, 2), 728054u);
    EXPECT_EQ(u32_at(body, 10), 54u);
    EXPECT_EQ(u32_at(body, 14), 40u);
    const bmp_view b{body};
    EXPECT_EQ(b.width(), 520);
    EXPECT_EQ(b.height(), 350);
    EXPECT_EQ(u32_at(body, 28) & 0xFFFF, 32u);   // bits per pixel
    EXPECT_EQ(u32_at(body, 30), 0u);             // BI_RGB
    EXPECT_EQ(u32_at(body, 34), 520u * 350u * 4u);
    for (int n = 1; n <= 4; ++n) {
        EXPECT_EQ(ini_value("graph_tot_rx" + std::to_string(n)), "") << n;
        EXPECT_EQ(ini_value("graph_tot_tx" + std::to_string(n)), "") << n;
    }
    // Nothing is drawn: the background's own pixels, corner and panel.
    EXPECT_EQ(b.rgb(0, 0), 0xFFFFFFu);
    EXPECT_EQ(b.rgb(14, 6), 0x9AA4B0u);
    EXPECT_EQ(top_row_of(b, 0x39468B), -1);
    EXPECT_EQ(top_row_of(b, 0x000000), -1);
}

TEST_F(bgraph, curves_total_their_month_and_only_the_counted_directions)
{
    write_june("[totals 2025-06-03]\ntotal=5000 100\n[totals 2025-06-10]\ntotal=700 20\n"
               "[programs 2025-06-04]\nx.exe=300 4\n");
    struct row {
        std::string keys;
        std::string rx1, tx1, rx2, tx2;
    } rows[] = {
            {"graph_fsel1=1\ngraph_sel1=total\n", "5700", "120", "", ""},
            {"graph_fsel1=1\ngraph_sel1=total\ngraph_rxtx=1\n", "5700", "0", "", ""},
            {"graph_fsel1=1\ngraph_sel1=total\ngraph_rxtx=2\n", "0", "120", "", ""},
            {"graph_fsel1=1\ngraph_sel1=total\ngraph_fsel2=4\ngraph_sel2=x.exe\n", "5700", "120", "300", "4"},
            {"graph_fsel1=1\ngraph_sel1=total\ngraph_fsel2=4\ngraph_sel2=-x.exe\n", "5700", "120", "", ""},
            {"graph_fsel1=1\ngraph_sel1=Total\n", "", "", "", ""},
            {"graph_fsel1=5\ngraph_sel1=total\n", "", "", "", ""},
            {"graph_fsel1=1\ngraph_sel1=total\ngraph_range=7\n", "", "", "", ""},
            {"graph_fsel1=1\ngraph_sel1=total\ngraph_range=-1\n", "", "", "", ""},
            {"graph_fsel1=1\ngraph_sel1=total\ngraph_range=2\n", "0", "0", "", ""},
    };
    for (const row& r : rows) {
        const std::string body = draw(r.keys);
        EXPECT_EQ(body.size(), 728054u) << r.keys;
        EXPECT_EQ(ini_value("graph_tot_rx1"), r.rx1) << r.keys;
        EXPECT_EQ(ini_value("graph_tot_tx1"), r.tx1) << r.keys;
        EXPECT_EQ(ini_value("graph_tot_rx2"), r.rx2) << r.keys;
        EXPECT_EQ(ini_value("graph_tot_tx2"), r.tx2) << r.keys;
        const bmp_view b{body};
                // Drawn when it has traffic in a counted direction.
        const auto some = [](const std::string& total) { return !total.empty() && total != "0"; };
        EXPECT_EQ(top_row_of(b, 0x39468B) != -1, some(r.rx1) || some(r.tx1)) << r.keys;
        stop_web_server();
        started = false;
    }
}

TEST_F(bgraph, the_scale_is_the_first_step_above_the_largest_day)
{
    EXPECT_EQ(web::bgraph_scale(5000), 5120u);
    EXPECT_EQ(web::bgraph_scale(500), 1024u);
    EXPECT_EQ(web::bgraph_scale(1023), 1024u);
    EXPECT_EQ(web::bgraph_scale(1024), 5120u);
    EXPECT_EQ(web::bgraph_scale(499), 500u);
    EXPECT_EQ(web::bgraph_scale(0), 5u);
    EXPECT_EQ(web::bgraph_scale(4), 5u);
    EXPECT_EQ(web::bgraph_scale(5), 10u);
    const uint64_t top = 500ull << 40;
    EXPECT_EQ(web::bgraph_scale(top - 1), top);
    EXPECT_EQ(web::bgraph_scale(top), top);
    EXPECT_EQ(web::bgraph_scale(UINT64_MAX), UINT64_MAX);
    EXPECT_EQ(cl::format_units_w(5120, 73), u"5K");
    EXPECT_EQ(cl::format_units_w(1024, 73), u"1K");
    EXPECT_EQ(cl::format_units_w(5, 73), u"5");
}

TEST_F(bgraph, the_curve_reaches_its_largest_day_at_the_height_of_the_scale)
{
    // One day of 5000 received bytes: scale 5120, the peak at
    // 331 - 5000 * 324 / 5120 = 15 (the pen is two pixels wide). With the
    // sent bytes counted too (5000 + 2000: scale 10240), it is at 331 - 7000
    // * 324 / 10240 = 110.
    write_june("[totals 2025-06-03]\ntotal=5000 2000\n");
    const std::string rx_only = draw("graph_fsel1=1\ngraph_sel1=total\ngraph_rxtx=1\n");
    const int32_t peak = top_row_of(bmp_view{rx_only}, 0x39468B);
    EXPECT_GE(peak, 13);
    EXPECT_LE(peak, 16);
    stop_web_server();
    started = false;
    const std::string both = draw("graph_fsel1=1\ngraph_sel1=total\n");
    const int32_t peak_both = top_row_of(bmp_view{both}, 0x39468B);
    EXPECT_GE(peak_both, 108);
    EXPECT_LE(peak_both, 111);
    // The axis labels and the scale label are black text.
    EXPECT_NE(top_row_of(bmp_view{both}, 0x000000), -1);
}

TEST_F(bgraph, a_running_total_stays_level_to_the_months_end)
{
    // 5000 received bytes on day 3 only: the daily curve ends on the
    // baseline after day 4 (a run of zero days is left open), the running
    // total stays at its top (331 - 5000 * 324 / 5120 = 15) up to day 30.
    write_june("[totals 2025-06-03]\ntotal=5000 0\n");
    auto right_end_row = [](const std::string& body) {
        const bmp_view b{body};
        for (int32_t y = 0; y < b.height(); ++y)
            for (int32_t x = 480; x < 508; ++x)
                if (near_colour(b.rgb(x, y), 0x39468B)) return y;
        return -1;
    };
    const std::string daily = draw("graph_fsel1=1\ngraph_sel1=total\n");
    EXPECT_EQ(right_end_row(daily), -1);
    stop_web_server();
    started = false;
    const std::string running = draw("graph_fsel1=1\ngraph_sel1=total\ngraph_sum=1\n");
    const int32_t row = right_end_row(running);
    EXPECT_GE(row, 13);
    EXPECT_LE(row, 16);
    EXPECT_EQ(ini_value("graph_tot_rx1"), "5000");
}

TEST_F(bgraph, each_view_draws_its_curve)
{
    // A day in every month of the year, so that each view has traffic.
    for (int month = 1; month <= 12; ++month) {
        const int year = month <= 6 ? 2025 : 2024;
        char name[32], section[64];
        std::snprintf(name, sizeof name, "%04d-%02d.ini", year, month);
        std::snprintf(section, sizeof section, "[totals %04d-%02d-05]\ntotal=4000 0\n", year, month);
        std::ofstream(data_dir() / "logs" / name) << section;
    }
    for (const char* range : {"0", "1", "2", "3"}) {
        const std::string body = draw(std::string("graph_fsel4=1\ngraph_sel4=total\ngraph_range=") + range + "\n");
        ASSERT_EQ(body.size(), 728054u) << range;
        EXPECT_NE(top_row_of(bmp_view{body}, 0xB72D16), -1) << range;
        EXPECT_NE(ini_value("graph_tot_rx4"), "") << range;
        stop_web_server();
        started = false;
    }
    EXPECT_EQ(ini_value("graph_tot_rx4"), "4000");
}

TEST_F(bgraph, a_missing_background_gives_an_empty_answer_and_an_error_line)
{
    std::filesystem::remove(data_dir() / "pub" / "images" / "bgraph.bmp");
    const std::string body = draw("graph_fsel1=1\ngraph_sel1=total\n");
    EXPECT_EQ(body, "");
    EXPECT_NE(errors.find("Unable to load [C:\\ProgramData\\Tumo\\korvalune\\pub\\images\\bgraph.bmp], error=2\n"),
              std::string::npos)
            << errors;
    // A file that is no picture: the same with another error number.
    std::ofstream(data_dir() / "pub" / "images" / "bgraph.bmp") << "no picture";
    errors.clear();
    stop_web_server();
    started = false;
    EXPECT_EQ(draw(""), "");
    EXPECT_NE(errors.find("bgraph.bmp], error=13\n"), std::string::npos) << errors;
}

}  // namespace
