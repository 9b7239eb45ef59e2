// dialog_template.h: the reader and the writer of in-memory dialog templates
// (a DLGTEMPLATE header and its DLGITEMTEMPLATE records as the home platform
// lays them out), from which the dialog manager makes a dialog and its
// controls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace gui {

inline constexpr uint32_t ds_setfont = 0x40;

// A class, title or menu field: an ordinal (the 0xFFFF form) or a text.
struct template_name {
    bool is_ordinal = false;
    uint16_t ordinal = 0;
    std::u16string text;
};

struct dialog_item {
    uint32_t style = 0, ex_style = 0;
    int16_t x = 0, y = 0, cx = 0, cy = 0;
    uint16_t id = 0;
    template_name class_name;
    template_name title;
    std::vector<uint8_t> creation_data;
};

struct dialog_layout {
    uint32_t style = 0, ex_style = 0;
    int16_t x = 0, y = 0, cx = 0, cy = 0;
    template_name menu;
    template_name class_name;
    std::u16string title;
    uint16_t font_size = 0;
    std::u16string font_name;
    std::vector<dialog_item> items;
};

// Reads a template of at most size bytes; nothing when it is truncated or
// malformed (a field running past the end, a text without its NUL).
std::optional<dialog_layout> read_dialog_template(const uint8_t* data, size_t size);
// The template of a layout, as the reader reads it back; the font fields are
// written when the style has ds_setfont.
std::vector<uint8_t> write_dialog_template(const dialog_layout& layout);

}  // namespace gui
