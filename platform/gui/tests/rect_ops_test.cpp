// rect_ops_test.cpp: rectangle arithmetic: unions that skip empty
// rectangles, subtraction only of strips that cover a whole side, and
// intersections that are all zero when nothing is common.
#include <gtest/gtest.h>

#include "platform/gui/rect_ops.h"

namespace {

// Runs tables of rectangle pairs through subtract_rect, union_rect and intersect_rect and compares
// both the returned flag and the rectangle written out. One row type serves all three operations,
// and text() prints a rectangle as left,top,right,bottom for the failure messages. Containment of
// a point and equality are checked at the end on a single rectangle.
std::string text(const gui::rect& r)
{
    return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
           std::to_string(r.bottom);
}

struct row {
    gui::rect a, b, out;
    // False goes with an all-zero out in the tables, true with a rectangle that has an area.
    bool result;
};

TEST(rect_ops, subtraction_takes_off_only_strips_along_a_whole_side)
{
    const gui::rect screen{0, 0, 1920, 1080};
    // The top strip spans -5 to 1925, more than the screen's 0 to 1920, so top moves to 40. A
    // strip starting at 100 leaves columns uncovered, and the screen comes back whole, still with
    // true.
    const row rows[] = {
        {screen, {0, 1040, 1920, 1080}, {0, 0, 1920, 1040}, true},      // bottom taskbar
        {screen, {-5, -5, 1925, 40}, {0, 40, 1920, 1080}, true},        // top, wider than the screen
        {screen, {0, 0, 60, 1080}, {60, 0, 1920, 1080}, true},          // left
        {screen, {1880, 0, 1920, 1080}, {0, 0, 1880, 1080}, true},      // right
        {screen, {100, 1040, 1920, 1080}, screen, true},                // not the whole side
        {screen, {100, 100, 200, 200}, screen, true},                   // a hole: nothing
        {screen, {3000, 0, 3100, 1080}, screen, true},                  // elsewhere
        {screen, {-1, -1, 2000, 2000}, {}, false},                      // covered
        {{}, {0, 0, 10, 10}, {}, false},
    };
    for (const row& r : rows) {
        // Values that no row expects, so an output left unwritten fails, even where zeros are due.
        gui::rect out{1, 2, 3, 4};
        EXPECT_EQ(gui::subtract_rect(&out, &r.a, &r.b), r.result) << text(r.b);
        EXPECT_TRUE(gui::equal_rect(&out, &r.out)) << text(r.b) << " gave " << text(out);
    }
}

TEST(rect_ops, unions_skip_empty_rectangles_and_intersections_may_be_empty)
{
    // A width of zero (50 to 50) or an inverted rectangle (9,9,8,8) counts as empty.
    const row unions[] = {
        {{0, 0, 10, 10}, {5, 5, 20, 30}, {0, 0, 20, 30}, true},
        {{0, 0, 10, 10}, {50, 50, 50, 60}, {0, 0, 10, 10}, true},
        {{7, 7, 7, 7}, {1, 2, 3, 4}, {1, 2, 3, 4}, true},
        {{7, 7, 7, 7}, {9, 9, 8, 8}, {}, false},
    };
    for (const row& r : unions) {
        gui::rect out;
        EXPECT_EQ(gui::union_rect(&out, &r.a, &r.b), r.result) << text(r.b);
        EXPECT_TRUE(gui::equal_rect(&out, &r.out)) << text(out);
    }
    const row intersections[] = {
        {{0, 0, 10, 10}, {5, 5, 20, 30}, {5, 5, 10, 10}, true},
        {{0, 0, 10, 10}, {10, 0, 20, 10}, {}, false},   // touching edges share nothing
        {{0, 0, 10, 10}, {3, 3, 3, 9}, {}, false},
    };
    for (const row& r : intersections) {
        gui::rect out{1, 1, 1, 1};
        EXPECT_EQ(gui::intersect_rect(&out, &r.a, &r.b), r.result) << text(r.b);
        EXPECT_TRUE(gui::equal_rect(&out, &r.out)) << text(out);
    }
    const gui::rect r{10, 20, 30, 40};
    // Left and top edges belong to the rectangle, right and bottom do not: x 10 is inside, x 30
    // outside.
    EXPECT_TRUE(gui::pt_in_rect(&r, {10, 20}));
    EXPECT_FALSE(gui::pt_in_rect(&r, {30, 20}));
    EXPECT_FALSE(gui::pt_in_rect(&r, {10, 40}));
    EXPECT_FALSE(gui::equal_rect(&r, nullptr));
}

}  // namespace
