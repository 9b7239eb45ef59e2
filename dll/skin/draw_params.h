// draw_params.h: how an owner's pixels meet the canvas: its alpha, its
// colour transformations (applied when its bitmaps load), its alpha
// percentage and whether its pixels replace the canvas.
#pragma once

#include <cstdint>
#include <vector>

namespace skin {

// Source hue, saturation, value low; source high; target low; target high.
// Hue in degrees (360 allowed as an upper bound), saturation and value 0..255.
struct color_transform {
    int32_t v[12] = {};
    bool operator==(const color_transform&) const = default;
    // (0, 0, 0, 359 or 360, 255, 255) for source and target alike.
    bool is_identity() const;
};

using transform_list = std::vector<color_transform>;

struct draw_params {
    uint8_t alpha = 255;
    transform_list transforms;
    uint32_t percent = 100;
    bool force_blit = false;

    // alpha × percent ÷ 100 in 32 bits, its low byte, unless percent is 100.
    uint8_t effective_alpha() const { return percent == 100 ? alpha : uint8_t(uint32_t(alpha) * percent / 100); }
};

}  // namespace skin
