// graphics_text.h: text and lines through a graphics object: font families
// resolved by fontconfig (its aliases included), fonts of a size in pixels,
// strings laid out in a box with near, centre or far alignment, and pens
// with a width, a line join and an end cap.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/gui/graphics.h"
#include "platform/gui/window_types.h"

typedef struct _cairo_font_face cairo_font_face_t;

namespace gui {

inline constexpr int32_t font_style_regular = 0;
inline constexpr int32_t font_style_bold = 1;

inline constexpr int32_t string_format_flags_measure_trailing_spaces = 0x800;
inline constexpr int32_t string_alignment_near = 0;
inline constexpr int32_t string_alignment_center = 1;
inline constexpr int32_t string_alignment_far = 2;

inline constexpr int32_t line_join_miter = 0;
inline constexpr int32_t line_join_bevel = 1;
inline constexpr int32_t line_join_round = 2;
inline constexpr int32_t line_cap_flat = 0;
inline constexpr int32_t line_cap_square = 1;
inline constexpr int32_t line_cap_round = 2;

// A font family by name. It exists when fontconfig's best font for the
// name carries the name itself or one of the families the name is bound to
// strongly (an alias such as a metric-compatible replacement); otherwise
// last_status says so and the family is unusable.
class font_family {
public:
    explicit font_family(std::u16string_view name);
    // The family fontconfig gives for "sans-serif".
    static font_family generic_sans_serif();
    graphics_status last_status() const { return status; }
    // The installed family that draws, empty when there is none.
    const std::string& family() const { return resolved; }

private:
    font_family() = default;
    std::string resolved;
    graphics_status status = graphics_status::generic_error;
};

// The largest em size the rasteriser takes, in pixels.
inline constexpr float max_font_size = 65535;

class font {
public:
    // size: the em size in pixels, above 0 and up to max_font_size; style:
    // font_style_regular or _bold. Otherwise last_status says so.
    font(const font_family& family, float size, int32_t style);
    ~font();
    font(const font&) = delete;
    font& operator=(const font&) = delete;
    graphics_status last_status() const { return status; }

    cairo_font_face_t* face = nullptr;
    float size = 0;

private:
    graphics_status status = graphics_status::generic_error;
};

struct rect_f {
    float x = 0, y = 0, width = 0, height = 0;
};

struct string_format {
    int32_t flags = 0;
    int32_t alignment = string_alignment_near;
};

struct pen {
    uint32_t color = 0xFF000000u;   // 0xAARRGGBB, straight alpha
    float width = 1;
    int32_t line_join = line_join_miter;
    int32_t end_cap = line_cap_flat;
};

// The text in the box, clipped to it when the box is not empty: its first
// line's top at the box's top, one line per line break of the text and,
// in a box of some width, lines wrapped before the word that would pass
// it; each line aligned by its measured advance (trailing blanks count
// only with the measuring flag).
graphics_status draw_string(graphics& g, std::u16string_view text, const font& f, const rect_f& box,
                            const string_format& format, uint32_t color);
// The advance of the text in the font, in pixels.
float measure_string(graphics& g, std::u16string_view text, const font& f);
// A polyline through count points (two at least), joined and capped as the
// pen says: the start is flat, the end takes the pen's end cap. Integer
// coordinates are pixel centres, so a line of width 1 at y covers row y.
graphics_status draw_lines(graphics& g, const pen& p, const point* points, int32_t count);

}  // namespace gui
