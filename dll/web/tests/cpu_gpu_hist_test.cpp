// cpu_gpu_hist_test.cpp: the load history's grid of samples with scripted
// counters, and get_hist through the utility commands.
#include "dll/web/cpu_gpu_hist.h"

#include <gtest/gtest.h>

#include "dll/web/tests/web_fixture.h"
#include "dll/web/tracert.h"

using namespace web_test;

namespace {

struct scripted_counters final : web::load_counters {
    web::load_reading next;
    web::load_reading collect() override { return next; }
};

// A history started at clock 0 with counters the test sets.
struct history_fixture {
    history_fixture()
    {
        history.start(std::make_unique<scripted_counters>());
        history.stop();   // no timer job: the test runs the samples
        history.sample_at(0);   // the grid starts here
    }
    web::_cpu_gpu_hist history;
};

int count_of(const std::string& json, const std::string& what)
{
    int n = 0;
    for (std::size_t at = 0; (at = json.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
}

}  // namespace

TEST(cpu_gpu_hist, late_and_early_runs_keep_to_the_grid)
{
    history_fixture f;
    web::_cpu_gpu_hist& h = f.history;
    EXPECT_EQ(h.size(), 287u);
    // After 3.2 s: three samples, the next run aimed at the next grid point.
    EXPECT_EQ(h.sample_at(3'200'000), 994u);
    EXPECT_EQ(count_of(h.json(1), "{\"n\":\"?\""), 4);
    // Early, after 0.9 s: one sample and a longer wait.
    EXPECT_EQ(h.sample_at(4'100'000), 1197u);
    EXPECT_EQ(count_of(h.json(1), "{\"n\":\"?\""), 5);
    EXPECT_EQ(h.size(), 287u);
}

TEST(cpu_gpu_hist, a_pause_past_the_32_bit_range_fills_the_history)
{
    history_fixture f;
    web::_cpu_gpu_hist& h = f.history;
    // 40 minutes: 2.4e9 µs is beyond a 32-bit signed difference.
    const uint32_t next = h.sample_at(2'400'000'000ull);
    EXPECT_GT(next, 0u);
    EXPECT_LE(next, 1049u);
    EXPECT_EQ(count_of(h.json(1), "{\"n\":\"?\""), 287);
    EXPECT_EQ(h.size(), 287u);
}

TEST(cpu_gpu_hist, values_are_rounded_and_page_faults_are_integers)
{
    auto c = std::make_unique<scripted_counters>();
    c->next = {12.345, 99.999, 0, 1234.9};
    web::_cpu_gpu_hist h;
    h.start(std::move(c));
    EXPECT_EQ(h.json(1).substr(0, 15), "{\"n\":\"\",\"v\":0},");
    h.sample_at(web::_cpu_gpu_hist::grid_us * 100);
    h.stop();
    EXPECT_EQ(h.json(1).substr(0, 20), "{\"n\":\"?\",\"v\":12.35},");
    EXPECT_EQ(h.json(2).substr(0, 17), "{\"n\":\"?\",\"v\":100}");
    EXPECT_EQ(h.json(4).substr(0, 11), "{\"v\":1234},");
    EXPECT_EQ(h.json(9), h.json(1));
}

namespace {

class get_hist : public web_fixture {};

}  // namespace

TEST_F(get_hist, four_series_and_the_drivers_members)
{
    start_server();
    const reply without = get("/util?f=get_hist");
    EXPECT_EQ(without.header("Content-Type"), "application/json");
    const std::string& b = without.body;
    ASSERT_EQ(b.substr(0, 8), "{\"cpu\":[") << b.substr(0, 40);
    EXPECT_NE(b.find("],\n\"cpu_mcore\":["), std::string::npos);
    EXPECT_NE(b.find("],\n\"gpu\":["), std::string::npos);
    EXPECT_NE(b.find("],\n\"pfaults\":[{\"v\":0}"), std::string::npos);
    EXPECT_EQ(b.substr(b.size() - 2), "]}");
    EXPECT_EQ(count_of(b, "{\"v\":0}"), 287);

    driver().on_text = [](std::u16string_view c) {
        return drvcall_test::text_answer(c == u"@data_hist" ? u"{\"ping\":[1],\"min_delay\":5}" : u"");
    };
    const std::string with = get("/util?f=get_hist").body;
    const std::string tail = "{\"v\":0}],\n\"ping\":[1],\"min_delay\":5}";
    EXPECT_EQ(with.substr(with.size() - tail.size()), tail) << with.substr(with.size() - 40);
}
