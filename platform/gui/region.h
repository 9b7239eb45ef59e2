// region.h: window regions: sets of pixels made of rectangles (right and
// bottom exclusive), joined, moved and asked for a point; a region handle
// goes with DeleteObject like the other graphics objects.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/gui/gdi_objects.h"

namespace gui {

struct region_object;
using hrgn = region_object*;

inline constexpr int32_t region_error = 0;
inline constexpr int32_t null_region = 1;
inline constexpr int32_t simple_region = 2;
inline constexpr int32_t complex_region = 3;
inline constexpr int32_t rgn_or = 2;

struct region_rect {
    int32_t left, top, right, bottom;
    bool operator==(const region_rect&) const = default;
};

// An inverted rectangle is made empty. Null when the quota is used up.
hrgn create_rect_rgn(int32_t left, int32_t top, int32_t right, int32_t bottom);
// dest := a OR b (dest may be a or b); the kind of the result, or
// region_error for an unknown handle or another mode.
int32_t combine_rgn(hrgn dest, hrgn a, hrgn b, int32_t mode);
int32_t offset_rgn(hrgn region, int32_t dx, int32_t dy);
bool pt_in_region(hrgn region, int32_t x, int32_t y);
// The rectangles of a region, in no particular order; none for an
// unknown handle.
std::vector<region_rect> region_rects(hrgn region);
// DeleteObject's part for regions: false for a handle that is no region.
bool delete_region(hgdiobj object);
uint32_t region_count();

}  // namespace gui
