// graphics_text_test.cpp: pen lines and their end caps, and the layout of
// strings with trailing blanks, on a graphics object over a DIB section.
#include "platform/gui/graphics_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace {

// A w × h top-down section in a memory DC with its graphics object.
class surface {
public:
    surface(int32_t w, int32_t h) : width(w), height(h)
    {
        gui::bitmap_info_header header;
        header.width = w;
        header.height = -h;
        void* p = nullptr;
        dib = gui::create_dib_section(nullptr, &header, gui::dib_rgb_colors, &p);
        bits = static_cast<uint32_t*>(p);
        dc = gui::create_compatible_dc(nullptr);
        previous = gui::select_object(dc, dib);
        g.reset(gui::graphics::from_hdc(dc));
        if (g) g->set_smoothing_mode(gui::smoothing_mode_antialias);
    }
    ~surface()
    {
        g.reset();
        gui::select_object(dc, previous);
        gui::delete_dc(dc);
        gui::delete_object(dib);
    }
    uint32_t alpha(int32_t x, int32_t y) const { return bits[size_t(y) * size_t(width) + size_t(x)] >> 24; }
    // The last column of a row with any alpha, -1 when none.
    int32_t last_column(int32_t y) const
    {
        int32_t last = -1;
        for (int32_t x = 0; x < width; ++x)
            if (alpha(x, y)) last = x;
        return last;
    }
    // The first column of rows y0 … y1 - 1 with any alpha, -1 when none.
    int32_t first_column(int32_t y0, int32_t y1) const
    {
        for (int32_t x = 0; x < width; ++x)
            for (int32_t y = y0; y < y1; ++y)
                if (alpha(x, y)) return x;
        return -1;
    }

    int32_t width, height;
    gui::hbitmap dib = nullptr;
    uint32_t* bits = nullptr;
    gui::hdc dc = nullptr;
    gui::hgdiobj previous = nullptr;
    std::unique_ptr<gui::graphics> g;
};

TEST(graphics_text, pen_end_caps_and_pixel_centres)
{
    // A 1-pixel line at y 3 covers row 3 alone.
    {
        surface s(20, 8);
        ASSERT_TRUE(s.g);
        const gui::point line[] = {{2, 3}, {10, 3}};
        ASSERT_EQ(gui::draw_lines(*s.g, gui::pen{0xFF00FF00u, 1}, line, 2), gui::graphics_status::ok);
        EXPECT_EQ(s.alpha(5, 3), 255u);
        EXPECT_EQ(s.alpha(5, 2), 0u);
        EXPECT_EQ(s.alpha(5, 4), 0u);
        EXPECT_EQ(s.bits[3 * 20 + 5], 0xFF00FF00u);
    }
    // A 4-pixel pen ends at its last point when flat, half its width beyond
    // it with a round or square cap; the start is flat in every case.
    struct cap_case {
        int32_t cap;
        int32_t last_column;
    };
    for (const cap_case c : {cap_case{gui::line_cap_flat, 10}, cap_case{gui::line_cap_round, 12},
                             cap_case{gui::line_cap_square, 12}}) {
        surface s(20, 12);
        const gui::point line[] = {{4, 6}, {10, 6}};
        gui::pen p{0xFF0000FFu, 4, gui::line_join_round, c.cap};
        ASSERT_EQ(gui::draw_lines(*s.g, p, line, 2), gui::graphics_status::ok);
        EXPECT_EQ(s.last_column(6), c.last_column) << c.cap;
        EXPECT_EQ(s.first_column(0, 12), 4) << c.cap;
    }
    surface s(4, 4);
    const gui::point one[] = {{1, 1}};
    EXPECT_EQ(gui::draw_lines(*s.g, gui::pen{}, one, 1), gui::graphics_status::invalid_parameter);
}

TEST(graphics_text, far_alignment_measures_trailing_blanks_only_when_asked)
{
    const gui::font_family family = gui::font_family::generic_sans_serif();
    ASSERT_EQ(family.last_status(), gui::graphics_status::ok);
    gui::font f(family, 14, gui::font_style_regular);
    ASSERT_EQ(f.last_status(), gui::graphics_status::ok);
    auto right_edge = [&](int32_t flags) {
        surface s(100, 20);
        gui::string_format format;
        format.flags = flags;
        format.alignment = gui::string_alignment_far;
        gui::draw_string(*s.g, u"88  ", f, {0, 0, 100, 20}, format, 0xFF000000u);
        int32_t right = -1;
        for (int32_t y = 0; y < 20; ++y) right = std::max(right, s.last_column(y));
        return right;
    };
    const int32_t unmeasured = right_edge(0);
    const int32_t measured = right_edge(gui::string_format_flags_measure_trailing_spaces);
    EXPECT_GE(unmeasured, 96);
    EXPECT_LT(measured, unmeasured - 4);
    EXPECT_EQ(gui::font(family, gui::max_font_size, gui::font_style_bold).last_status(), gui::graphics_status::ok);
    EXPECT_NE(gui::font(family, gui::max_font_size + 1, gui::font_style_regular).last_status(),
              gui::graphics_status::ok);
    EXPECT_NE(gui::font(family, 0, gui::font_style_regular).last_status(), gui::graphics_status::ok);
    // An unusable font draws nothing and says so.
    gui::font bad(gui::font_family(u"NoSuchFamilyAnywhere"), 14, gui::font_style_regular);
    EXPECT_NE(bad.last_status(), gui::graphics_status::ok);
    surface s(10, 10);
    EXPECT_EQ(gui::draw_string(*s.g, u"8", bad, {0, 0, 10, 10}, {}, 0xFF000000u),
              gui::graphics_status::invalid_parameter);
}

TEST(graphics_text, words_wrap_in_a_narrow_box_and_lines_break)
{
    gui::font f(gui::font_family::generic_sans_serif(), 12, gui::font_style_regular);
    ASSERT_EQ(f.last_status(), gui::graphics_status::ok);
    // The rows and columns the text covers in a box of the given width.
    auto extent = [&](std::u16string_view text, float width) {
        surface s(120, 60);
        gui::draw_string(*s.g, text, f, {0, 0, width, 60}, {}, 0xFF000000u);
        int32_t bottom = -1, right = -1;
        for (int32_t y = 0; y < 60; ++y)
            if (s.last_column(y) >= 0) {
                bottom = y;
                right = std::max(right, s.last_column(y));
            }
        return std::pair<int32_t, int32_t>{bottom, right};
    };
    const auto one_line = extent(u"88 88 88", 120);
    const auto wrapped = extent(u"88 88 88", 25);
    ASSERT_GT(one_line.first, 0);
    EXPECT_GT(wrapped.first, one_line.first + 20);   // three lines of about 14 pixels
    EXPECT_LT(wrapped.second, 25);
    EXPECT_EQ(extent(u"88\r\n88", 120).first, extent(u"88 88", 30).first);
    // A word wider than the box breaks between characters.
    const auto broken = extent(u"8888888888", 20);
    EXPECT_LT(broken.second, 20);
    EXPECT_GT(broken.first, 50);   // cut to the box's lines
}

}  // namespace
