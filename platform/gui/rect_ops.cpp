// rect_ops.cpp: rectangle arithmetic.
#include "platform/gui/rect_ops.h"

#include <algorithm>

namespace gui {

namespace {

// The last step of the three operations that write a result: a rectangle without area goes out as
// all zero and returns false, so callers never have to normalise one themselves.
bool set_or_clear(rect* out, const rect& r)
{
    if (rect_empty(r)) {
        *out = rect{};
        return false;
    }
    *out = r;
    return true;
}

}  // namespace

bool union_rect(rect* out, const rect* a, const rect* b)
{
    if (!out || !a || !b) return false;
    // An empty side must not stretch the result: its coordinates would still count in the min and
    // max below.
    if (rect_empty(*a)) return set_or_clear(out, *b);
    if (rect_empty(*b)) return set_or_clear(out, *a);
    *out = rect{std::min(a->left, b->left), std::min(a->top, b->top), std::max(a->right, b->right),
                std::max(a->bottom, b->bottom)};
    return true;
}

bool intersect_rect(rect* out, const rect* a, const rect* b)
{
    if (!out || !a || !b) return false;
    if (rect_empty(*a) || rect_empty(*b)) return set_or_clear(out, rect{});
    // Rectangles that don't meet give crossed edges here: 0 to 10 and 20 to 30 across give left 20
    // and right 10, which has no area and is cleared.
    return set_or_clear(out, rect{std::max(a->left, b->left), std::max(a->top, b->top), std::min(a->right, b->right),
                                  std::min(a->bottom, b->bottom)});
}

bool subtract_rect(rect* out, const rect* a, const rect* b)
{
    if (!out || !a || !b) return false;
    // Working on a copy lets out be the same rectangle as a or b.
    rect r = *a;
    rect common;
    if (!rect_empty(r) && intersect_rect(&common, a, b)) {
        const bool full_width = common.left <= r.left && common.right >= r.right;
        const bool full_height = common.top <= r.top && common.bottom >= r.bottom;
        if (full_width && full_height) return set_or_clear(out, rect{});
        if (full_width) {
            // With a = {0, 0, 100, 50} and b = {-10, -5, 200, 20}, common is {0, 0, 100, 20}; the
            // full width is covered from the top, so top becomes 20. A band from 10 to 20 touches
            // neither edge and leaves a whole.
            if (common.top <= r.top) r.top = common.bottom;
            else if (common.bottom >= r.bottom) r.bottom = common.top;
        } else if (full_height) {
            if (common.left <= r.left) r.left = common.right;
            else if (common.right >= r.right) r.right = common.left;
        }
    }
    return set_or_clear(out, r);
}

bool equal_rect(const rect* a, const rect* b)
{
    return a && b && a->left == b->left && a->top == b->top && a->right == b->right && a->bottom == b->bottom;
}

bool pt_in_rect(const rect* r, point p) { return r && point_in_rect(*r, p); }

}  // namespace gui
