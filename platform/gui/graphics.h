// graphics.h: the graphics object of a memory DC: a cairo context on the
// 32-bit top-down section selected into the DC (cairo's ARGB32 is the
// premultiplied 0xAARRGGBB of the section), through which text, lines and
// shapes are drawn; fonts come from fontconfig and FreeType.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/gui/memory_dc.h"

typedef struct _cairo cairo_t;

namespace gui {

// Status values as the drawing calls report them.
enum class graphics_status : int32_t { ok = 0, generic_error = 1, invalid_parameter = 2 };

inline constexpr int32_t text_rendering_hint_antialias = 4;
inline constexpr int32_t smoothing_mode_antialias = 4;

// True when fontconfig knows a font family of that (ASCII) name.
bool font_family_installed(std::u16string_view family);

class graphics {
public:
    // Null when the DC holds no 32-bit top-down section.
    static graphics* from_hdc(hdc dc);
    ~graphics();
    graphics(const graphics&) = delete;
    graphics& operator=(const graphics&) = delete;

    graphics_status set_text_rendering_hint(int32_t hint);
    graphics_status set_smoothing_mode(int32_t mode);
    int32_t text_rendering_hint() const { return text_hint; }
    int32_t smoothing_mode() const { return smoothing; }
    graphics_status last_status() const { return status; }
    // The context for drawing; the section's pixels change as it draws.
    cairo_t* context() const { return cr; }

private:
    explicit graphics(cairo_t* cr) : cr(cr) {}
    cairo_t* cr;
    int32_t text_hint = 0;
    int32_t smoothing = 0;
    graphics_status status = graphics_status::ok;
};

}  // namespace gui
