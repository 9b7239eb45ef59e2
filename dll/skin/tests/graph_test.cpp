// graph_test.cpp: the history graph through the skin parser: points and
// averages by update ticks, the history's size and direction, the scale
// that rises at once and falls after its waiting time, line mode rows,
// point and scale elements painting in order, and the reading errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "dll/skin/disp_graph.h"
#include "dll/skin/skin_error.h"
#include "dll/skin/skin_window.h"
#include "dll/skin/tests/skin_fixture.h"
#include "dll/skin/tests/test_element.h"

namespace graph_test {

using namespace skin_test;

const std::string all = "[All]\nVersion=tumoskin v1.0\nName=Graphs\nBackground=bg.bmp\n";

// What the embedded elements were given and when they painted, in order.
struct element_log {
    std::vector<std::string> events;
};

// A test element that writes its values, scales, paints and toggles to
// the log as "section:event".
class logged_element : public test_element {
public:
    explicit logged_element(element_log* log) : log(log) {}
    void set_value(int32_t v) override { add("value " + std::to_string(v)); }
    void step(int32_t m) override { add("step " + std::to_string(m)); }
    void paint(skin::canvas&, const skin::rect&) override { add("paint"); }
    bool toggle() override
    {
        add("toggle");
        return test_element::toggle();
    }

private:
    void add(const std::string& event) { log->events.push_back(narrow(section_name) + ":" + event); }
    element_log* log;
};

// "text" sections become logged elements; the library makes the graphs.
class graph_helper : public skin::tu_skin_helper {
public:
    explicit graph_helper(element_log* log) : tu_skin_helper(nullptr), log(log) {}
    std::unique_ptr<skin::disp_element> make_element(std::u16string_view method, skin::skin_window&) override
    {
        if (method == u"text") return std::make_unique<logged_element>(log);
        return nullptr;
    }

private:
    element_log* log;
};

class graphs : public skin_fixture {
protected:
    graphs() { write("bg.bmp", bmp24(solid(100, 40, 0xFF204060))); }
    ~graphs() override { skin::update_tick = 0; }
    void parse(const std::string& sections)
    {
        write("skin.ini", all + sections);
        window = std::make_unique<skin::skin_window>(u"w", std::make_unique<graph_helper>(&log));
        window->error_boxes = false;
        window->create(u"C:\\skins\\test\\skin.ini");
    }
    skin::disp_graph& graph(const std::u16string& section)
    {
        for (auto& b : window->bindings)
            if (b.section == section) return dynamic_cast<skin::disp_graph&>(*b.element);
        ADD_FAILURE() << narrow(section) << " not loaded: " << trace;
        throw std::runtime_error("missing element");
    }
    // Values given at update ticks.
    static void feed(skin::disp_graph& g, std::initializer_list<std::pair<uint32_t, int32_t>> values)
    {
        for (const auto& [tick, value] : values) {
            skin::update_tick = tick;
            g.set_value(value);
        }
    }
    // The log's events of one section, taken out of the log.
    std::vector<std::string> take(const std::string& prefix)
    {
        std::vector<std::string> out;
        for (const std::string& e : log.events)
            if (e.compare(0, prefix.size() + 1, prefix + ":") == 0) out.push_back(e.substr(prefix.size() + 1));
        log.events.clear();
        return out;
    }
    // The rows of the line canvas with a pixel of alpha above the threshold
    // (by default half).
    static std::vector<int32_t> rows(const skin::disp_graph& g, uint32_t threshold = 0x80)
    {
        std::vector<int32_t> out;
        for (int32_t y = 0; y < g.line.height; ++y)
            for (int32_t x = 0; x < g.line.width; ++x)
                if ((g.line.pixels[size_t(y) * size_t(g.line.width) + size_t(x)] >> 24) > threshold) {
                    out.push_back(y);
                    break;
                }
        return out;
    }
    // The columns of one row with a pixel of alpha above the threshold, as
    // a range.
    static std::pair<int32_t, int32_t> columns(const skin::disp_graph& g, int32_t y, uint32_t threshold = 0x80)
    {
        int32_t first = -1, last = -1;
        for (int32_t x = 0; x < g.line.width; ++x)
            if ((g.line.pixels[size_t(y) * size_t(g.line.width) + size_t(x)] >> 24) > threshold) {
                if (first < 0) first = x;
                last = x;
            }
        return {first, last};
    }

    element_log log;
    std::unique_ptr<skin::skin_window> window;
};

std::string line_graph(const std::string& name, const std::string& keys)
{
    return "[" + name + "]\nmethod=history\nvalue=open\nrect=0,0,50,10\nline_size=1\nline_color=0,255,0\n" + keys;
}

// N point sections named p1 … pN for a point-mode graph.
std::string point_sections(int32_t n)
{
    std::string out;
    for (int32_t i = 1; i <= n; ++i)
        out += "[p" + std::to_string(i) + "]\nmethod=text\nrect=0,0,1,1\n";
    return out;
}

std::string hdisp_keys(int32_t n)
{
    std::string out;
    for (int32_t i = 1; i <= n; ++i) out += "hdisp" + std::to_string(i) + "=p" + std::to_string(i) + "\n";
    return out;
}

using strings = std::vector<std::string>;

TEST_F(graphs, one_point_line_sits_at_the_newest_average_row)
{
    parse(line_graph("disp_one", "max=100\nupdatetime=1000\n") +
          line_graph("disp_blank", "max=100\nupdatetime=1000\nzero_blank=1\n"));
    ASSERT_EQ(trace, "");
    skin::disp_graph& one = graph(u"disp_one");
    // 40 and 60 arrive before the point of tick 1000: their average, 50,
    // is drawn at row 10 - 10 * 50 / 100.
    feed(one, {{500, 40}, {999, 60}});
    EXPECT_EQ(rows(one), (std::vector<int32_t>{9}));   // no point yet: 0 on the bottom row
    feed(one, {{1000, 50}});
    EXPECT_EQ(one.history, (std::vector<int32_t>{50}));
    EXPECT_EQ(rows(one), (std::vector<int32_t>{5}));
    // Across the whole width: the flat start lies on column 0's centre.
    EXPECT_LE(columns(one, 5).first, 1);
    EXPECT_EQ(columns(one, 5, 0).first, 0);
    EXPECT_EQ(columns(one, 5).second, 49);
    // The scale's own value is the top row; above the scale, a negative
    // value and 0 all lie on the bottom row.
    const std::vector<std::pair<int32_t, int32_t>> value_rows = {{100, 0}, {150, 9}, {-5, 9}, {0, 9}, {10, 9}, {9, 9}};
    uint32_t tick = 2000;
    for (const auto& [value, row] : value_rows) {
        feed(one, {{tick, value}});
        tick += 1000;
        EXPECT_EQ(rows(one), (std::vector<int32_t>{row})) << value;
    }

    skin::disp_graph& blank = graph(u"disp_blank");
    feed(blank, {{1000, 0}});
    EXPECT_TRUE(rows(blank).empty());
    feed(blank, {{2000, 30}});
    EXPECT_EQ(rows(blank), (std::vector<int32_t>{7}));

    // The window paints the line canvas at the graph's rect.
    window->compose(window->composition, skin::rect{0, 0, 100, 40}, false);
    EXPECT_EQ(window->composition.pixels[9 * 100 + 20], 0xFF00FF00u);   // disp_one: 9 on the bottom row
    EXPECT_EQ(window->composition.pixels[7 * 100 + 20], 0xFF00FF00u);   // disp_blank
    EXPECT_EQ(window->composition.pixels[5 * 100 + 20], 0xFF204060u);
}

// A status window gives its values 25 times a second: the line is drawn
// again (and its window repainted) only when its points or its scale
// changed, so a mark put on the canvas stays until then.
TEST_F(graphs, a_line_is_drawn_again_only_when_its_points_change)
{
    parse(line_graph("disp_g", "max=100\nupdatetime=1000\n"));
    ASSERT_EQ(trace, "");
    skin::disp_graph& g = graph(u"disp_g");
    feed(g, {{1000, 50}});
    EXPECT_EQ(rows(g), (std::vector<int32_t>{5}));
    constexpr uint32_t mark = 0x7F123456;
    g.line.pixels[0] = mark;
    // Values between two points change no point.
    feed(g, {{1100, 50}, {1500, 70}, {1999, 10}});
    EXPECT_EQ(g.line.pixels[0], mark);
    // A new point of another value: drawn.
    feed(g, {{2000, 30}});
    EXPECT_EQ(g.history, (std::vector<int32_t>{40}));
    EXPECT_NE(g.line.pixels[0], mark);
    EXPECT_EQ(rows(g), (std::vector<int32_t>{6}));
    // A new point of the same value leaves the line as it is.
    g.line.pixels[0] = mark;
    feed(g, {{3000, 40}});
    EXPECT_EQ(g.line.pixels[0], mark);
    feed(g, {{4000, 90}});
    EXPECT_NE(g.line.pixels[0], mark);
    EXPECT_EQ(rows(g), (std::vector<int32_t>{1}));
}

TEST_F(graphs, history_size_direction_and_zero_gaps)
{
    parse(line_graph("disp_big", "historysize=500\nline_cap=0\n") +
          line_graph("disp_rev", "historysize=-10\nmax=10\nzero_blank=1\n") +
          "[disp_points]\nmethod=history\nvalue=open\nhistorysize=-10\n" + hdisp_keys(10) + point_sections(10));
    ASSERT_EQ(trace, "");
    skin::disp_graph& big = graph(u"disp_big");
    EXPECT_EQ(big.pen.end_cap, gui::line_cap_flat);
    EXPECT_EQ(graph(u"disp_rev").pen.end_cap, gui::line_cap_round);
    EXPECT_EQ(big.pen.line_join, gui::line_join_round);
    EXPECT_EQ(big.points_count, 100u);
    EXPECT_EQ(big.history.size(), 100u);

    // Ten points on 50 pixels, the newest at the left edge.
    skin::disp_graph& rev = graph(u"disp_rev");
    EXPECT_TRUE(rev.reversed);
    ASSERT_EQ(rev.points.size(), 10u);
    std::vector<int32_t> xs;
    for (const auto& p : rev.points) xs.push_back(p.x);
    EXPECT_EQ(xs, (std::vector<int32_t>{50, 45, 39, 34, 28, 23, 17, 12, 6, 0}));
    // One non-zero point: drawn from the zero point before it (x 6, bottom
    // row) to its own row at x 0; the zero points alone draw nothing.
    feed(rev, {{1, 5}});
    EXPECT_EQ(rev.history.back(), 5);
    const std::vector<int32_t> drawn = rows(rev, 0);
    ASSERT_FALSE(drawn.empty());
    EXPECT_EQ(drawn.front(), 5);
    EXPECT_EQ(drawn.back(), 9);
    for (int32_t y : drawn) EXPECT_LE(columns(rev, y, 0).second, 8) << y;

    // Point mode, reversed: the elements get their points and paint from the
    // last to the first, each once.
    skin::disp_graph& points = graph(u"disp_points");
    feed(points, {{1, 7}});
    EXPECT_EQ(take("p1"), strings{"value 0"});
    feed(points, {{2, 8}});
    EXPECT_EQ(take("p10"), strings{"value 8"});
    window->compose(window->composition, skin::rect{0, 0, 100, 40}, false);
    strings last_to_first;
    for (int32_t i = 10; i >= 1; --i) last_to_first.push_back("p" + std::to_string(i) + ":paint");
    EXPECT_EQ(log.events, last_to_first);
}

TEST_F(graphs, averaged_and_inactive_points)
{
    parse("[disp_g]\nmethod=history\nvalue=open\nhistorysize=5\nupdatetime=1000\nupdateinterval=3\n"
          "inactivevalue=-1\n" +
          hdisp_keys(5) + point_sections(5));
    ASSERT_EQ(trace, "");
    skin::disp_graph& g = graph(u"disp_g");
    // Points at 1000, 2000, 3000, 4000 and 5000: average, inactive,
    // inactive, average, inactive. The average at 4000 covers only 44 and
    // 50, the values since the point at 3000.
    feed(g, {{1000, 10}, {1500, 20}, {2000, 30}, {3000, 40}, {3500, 44}, {4000, 50}, {4999, 90}, {5000, 60}});
    EXPECT_EQ(g.history, (std::vector<int32_t>{10, -1, -1, 47, -1}));
    // Each point element is given its point on every value.
    EXPECT_EQ(take("p4"), (strings{"value 0", "value 0", "value 10", "value -1", "value -1", "value -1", "value -1",
                                   "value 47"}));
}

TEST_F(graphs, scale_rises_at_once_and_falls_after_its_time)
{
    parse("[disp_g]\nmethod=history\nvalue=open\nhistorysize=2\nupdatetime=1000\nmax=10\n"
          "maxsteps= 10,,100 , 1000\nmaxadjusttime=5000\nmaxdisp1=-scale_a\nmaxdisp2=scale_b\n" +
          hdisp_keys(2) + point_sections(2) + "[scale_a]\nmethod=text\nrect=0,0,1,1\n" +
          "[scale_b]\nmethod=text\nrect=0,0,1,1\n");
    ASSERT_EQ(trace, "");
    skin::disp_graph& g = graph(u"disp_g");
    EXPECT_EQ(g.maxsteps, (std::vector<int32_t>{10, 100, 1000}));
    feed(g, {{1000, 150}});
    EXPECT_EQ(g.scale, 1000);
    EXPECT_EQ(take("scale_a"), strings{"value 1000"});
    feed(g, {{1000, 150}});
    EXPECT_EQ(take("p1"), (strings{"value 0"}));
    // The point at 2000 averages 150 and 50; 150 leaves the history at
    // 3000, from then on 100 would do. The scale last fitted at 2000 and
    // drops 5000 ms later, not before.
    feed(g, {{2000, 50}, {3000, 50}, {6999, 50}});
    EXPECT_EQ(g.scale, 1000);
    EXPECT_EQ(take("scale_b"), (strings{"value 1000", "value 1000", "value 1000"}));
    feed(g, {{7000, 50}});
    EXPECT_EQ(g.scale, 100);
    EXPECT_EQ(take("p2"), (strings{"step 100", "value 50"}));
    // A value above the scale raises it within the same update.
    feed(g, {{8000, 300}});   // the point averages 50 and 300: 175
    EXPECT_EQ(g.scale, 1000);
    EXPECT_EQ(take("p1"), (strings{"step 1000", "value 50"}));

    // Scale elements below the graph paint first, the others last.
    window->compose(window->composition, skin::rect{0, 0, 100, 40}, false);
    EXPECT_EQ(log.events, (strings{"scale_a:paint", "p1:paint", "p2:paint", "scale_b:paint"}));
    log.events.clear();
    EXPECT_FALSE(g.toggle());
    EXPECT_EQ(log.events, (strings{"p1:toggle", "p2:toggle", "scale_a:toggle", "scale_b:toggle"}));
    log.events.clear();
    window->compose(window->composition, skin::rect{0, 0, 100, 40}, false);
    EXPECT_TRUE(log.events.empty());
}

TEST_F(graphs, scale_without_steps_follows_the_largest_point)
{
    parse(line_graph("disp_g", "historysize=3\nupdatetime=10\nmax=20\nminmax=20\nmaxadjusttime=100\n"));
    ASSERT_EQ(trace, "");
    skin::disp_graph& g = graph(u"disp_g");
    feed(g, {{10, 70}});
    EXPECT_EQ(g.scale, 70);
    // The newest at the top, the zeros on the bottom row.
    ASSERT_FALSE(rows(g).empty());
    EXPECT_EQ(rows(g).front(), 0);
    EXPECT_EQ(rows(g).back(), 9);
    feed(g, {{20, 5}, {30, 5}, {40, 5}});
    EXPECT_EQ(g.scale, 70);   // fitted at 30, too large since 40
    feed(g, {{129, 5}});
    EXPECT_EQ(g.scale, 70);
    feed(g, {{130, 5}});
    EXPECT_EQ(g.scale, 20);   // never below minmax
}

// A line size of a million kept the graph's host drawing round joins and
// caps of that width at every value. The pen is no wider than twice the
// rect's diagonal and a pixel each side: every pixel of the rect lies
// within one diagonal of each point of the line, so the picture stays the
// one the wide pen draws.
TEST_F(graphs, a_line_size_beyond_the_rect_draws_no_wider_than_the_rect_needs)
{
    // rect 60 x 20: the diagonal is 63.2, the widest pen 2 x 64 + 2.
    struct size_row {
        int64_t line_size;
        float width;
    };
    const size_row sizes[] = {{1, 1}, {3, 3}, {129, 129}, {130, 130}, {131, 130}, {1000000, 130}, {2147483647, 130}};
    for (const size_row& r : sizes) {
        parse("[disp_g]\nmethod=history\nvalue=open\nrect=0,0,60,20\nline_size=" + std::to_string(r.line_size) +
              "\nline_color=0,255,0\n");
        EXPECT_EQ(graph(u"disp_g").pen.width, r.width) << r.line_size;
    }
    EXPECT_EQ(skin::disp_graph::widest_line(skin::rect{0, 0, 1, 1}), 6);
    EXPECT_EQ(skin::disp_graph::widest_line(skin::rect{10, 10, 40, 50}), 102);

    // Drawn with the bounded pen and with a wider one: the same pixels, but
    // for the smoothing of a flat end's edge, for every end cap, history and
    // gap rule. A round pen that wide covers the whole rect; the pen of a
    // million left most of it empty.
    for (int32_t cap : {gui::line_cap_flat, gui::line_cap_square, gui::line_cap_round})
        for (int32_t points : {1, 2, 7, -7})
            for (int32_t zero_blank : {0, 1}) {
                const std::string keys = "max=100\nline_cap=" + std::to_string(cap) + "\nhistorysize=" +
                                         std::to_string(points) + "\nzero_blank=" + std::to_string(zero_blank) + "\n";
                SCOPED_TRACE(keys);
                parse("[disp_bounded]\nmethod=history\nvalue=open\nrect=0,0,60,20\nline_size=1000000\n"
                      "line_color=0,255,0\n" + keys +
                      "[disp_wider]\nmethod=history\nvalue=open\nrect=0,0,60,20\nline_size=1\nline_color=0,255,0\n" +
                      keys);
                skin::disp_graph& bounded = graph(u"disp_bounded");
                skin::disp_graph& wider = graph(u"disp_wider");
                ASSERT_EQ(bounded.pen.width, 130);
                wider.pen.width = 1000;
                uint32_t tick = 1;
                for (int32_t value : {0, 30, 100, 5, 0, 70, 50, 0, 90}) {
                    feed(bounded, {{tick, value}});
                    feed(wider, {{tick, value}});
                    ++tick;
                    int32_t differ = 0, empty = 0;
                    for (size_t i = 0; i < bounded.line.pixel_count(); ++i) {
                        const int32_t a = int32_t(bounded.line.pixels[i] >> 24), b = int32_t(wider.line.pixels[i] >> 24);
                        differ += std::abs(a - b) > 16;
                        empty += a == 0;
                    }
                    EXPECT_EQ(differ, 0) << "after " << value;
                    if (cap == gui::line_cap_round && !(zero_blank && value == 0)) EXPECT_EQ(empty, 0) << "after " << value;
                }
            }
}

TEST_F(graphs, reading_errors)
{
    struct error_case {
        std::string keys;
        std::string cause;
    };
    const std::vector<error_case> cases = {
        {"updatetime=0\n", "Invalid updatetime"},
        {"historysize=0\n", "History must be at least 1"},
        {"max=5\nminmax=6\n", "Max must be at least minmax"},
        {"maxsteps=10,10\n", "Maxstep values must be in ascending order"},
        {"maxsteps=10,100,50\n", "Maxstep values must be in ascending order"},
        {"historysize=2\nhdisp1=p1\n", "Missing name for hdisp section"},
        {"line_size=1\nrect=0,0,0,10\n", "Invalid rectangle"},
        // A failing embedded section reports its own error.
        {"hdisp1=bad_point\n", ""},
        {"maxdisp1=bad_scale\nline_size=1\nrect=0,0,10,10\n", ""},
    };
    std::string sections = point_sections(1) + "[bad_point]\nmethod=nothing\n[bad_scale]\nmethod=text\n" +
                           "[disp_self]\nmethod=history\nvalue=open\nhdisp1=disp_self\n";
    for (size_t i = 0; i < cases.size(); ++i)
        sections += "[disp_" + std::to_string(i) + "]\nmethod=history\nvalue=open\n" + cases[i].keys;
    parse(sections);
    EXPECT_TRUE(window->bindings.empty());
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cause("disp_" + std::to_string(i)), cases[i].cause) << i;
    EXPECT_EQ(cause("bad_point"), "Unknown method");
    EXPECT_EQ(cause("bad_scale"), "Invalid rectangle");
    // A graph whose point is the graph itself ends.
    EXPECT_EQ(cause("disp_self"), "History sections nested too deeply");
}

}  // namespace graph_test
