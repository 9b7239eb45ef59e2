// rect_ops.h: rectangle arithmetic as the window system's callers use it
// (UnionRect, SubtractRect, IntersectRect, EqualRect, PtInRect): an empty
// rectangle has no area, and a result without area is all zero.
#pragma once

#include "platform/gui/window_types.h"

namespace gui {

// The smallest rectangle holding both; an empty one adds nothing. False
// when the result is empty.
bool union_rect(rect* out, const rect* a, const rect* b);
// a, made smaller only where b covers one whole side of it (a strip along
// an edge); b elsewhere in a changes nothing. False when nothing is left.
bool subtract_rect(rect* out, const rect* a, const rect* b);
// The common part; all zero and false when there is none.
bool intersect_rect(rect* out, const rect* a, const rect* b);
bool equal_rect(const rect* a, const rect* b);
// Right and bottom edges are outside.
bool pt_in_rect(const rect* r, point p);

}  // namespace gui
