// disp_text.h: the text element: a number formatted by its style (decimal,
// hexadecimal, engineering with K/M/G/T, time, decimal with unit) or a
// string, rendered once into a canvas of its own with a system font
// (shadow, outline) or a bitmap font of glyph cells, and blitted on paint.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dll/skin/canvas.h"
#include "dll/skin/disp_element.h"
#include "platform/gui/graphics_text.h"

namespace skin {

inline constexpr int32_t text_style_n = 0;
inline constexpr int32_t text_style_e = 1;
inline constexpr int32_t text_style_h = 2;
inline constexpr int32_t text_style_t = 3;
inline constexpr int32_t text_style_d = 4;

inline constexpr int32_t text_format_centre = 1;
inline constexpr int32_t text_format_right = 2;

class disp_text : public disp_element {
public:
    ~disp_text() override;
    void read_params(skin_section& reader) override;
    void set_value64(int64_t v) override;
    void set_value(int32_t v) override { set_value64(int64_t(v)); }
    void set_text(const char16_t* s) override;
    void paint(canvas& target, const rect& clip) override;
    bool toggle() override;
    void invalidate() override { invalidate_rect(); }

    // The text a number shows, by the element's style and flags.
    std::u16string format_number(int64_t v) const;

    int32_t format_flags = 0;
    int32_t div = 1;
    uint32_t digits = 0;
    uint32_t decimals = 0;
    int32_t style = text_style_n;
    int32_t char_width = 0;
    int32_t char_height = 0;
    int32_t cell_area = 0;
    int32_t shadow_x = 0, shadow_y = 0;
    int32_t outline = 0;
    int32_t x_offset = 0;
    int64_t cut_off = 0;
    int64_t last_value = INT64_MAX;
    std::u16string bitmap_chars;
    std::u16string current_text;
    std::vector<const canvas*> font_bitmaps;
    canvas text;
    char16_t fill_char = u'0';
    char16_t unit_char = 0;
    bool blank = false, zero = false, right = false, no_separator = false, inverted = false;
    bool has_unit = false;
    int32_t default_char_width = 0;
    int32_t spare_width = 0;
    std::vector<int32_t> glyph_widths;
    std::unique_ptr<gui::font> font;
    uint32_t font_color = 0xFF000000u, shadow_color = 0xFF000000u, outline_color = 0xFF000000u;
    bool proportional = false;
    bool font_has_alpha = false;
    bool cut_off_present = false;

private:
    void read_font(skin_section& reader);
    void read_bitmap_font(skin_section& reader);
    void read_system_font(skin_section& reader);
    void read_char_widths(skin_section& reader, const std::u16string& value);
    uint32_t pad_width() const;
    void render();
    void render_system();
    void render_bitmap(std::u16string w);
};

}  // namespace skin
