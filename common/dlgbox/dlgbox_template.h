// dlgbox_template.h: an in-memory dialog template (a DLGTEMPLATE header and
// its DLGITEMTEMPLATE records, little-endian, each record padded to 4 bytes)
// from which dialogs are made without dialog resources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cl {

class dlgbox_template {
public:
    dlgbox_template(int16_t cx, int16_t cy);
    virtual ~dlgbox_template() = default;
    dlgbox_template(const dlgbox_template&) = delete;
    dlgbox_template& operator=(const dlgbox_template&) = delete;

    // Back to the initial state: style 0x90C808C0, no items, position and
    // size 0, empty title, "Tahoma" 8 (or "MS Sans Serif" without Tahoma).
    virtual void reset();

    void set_title(std::u16string_view text) { title = std::u16string(text); }
    void set_size(int16_t width, int16_t height)
    {
        cx = width;
        cy = height;
    }

    // Every adder adds WS_CHILD to the style; false leaves the template
    // unchanged (memory could not be had).
    bool add_control(uint32_t style, int16_t x, int16_t y, int16_t w, int16_t h, uint16_t id,
                     std::u16string_view text, uint16_t class_atom);
    bool add_button(uint32_t style, int16_t x, int16_t y, int16_t w, int16_t h, uint16_t id,
                    std::u16string_view text);
    bool add_edit(uint32_t style, int16_t x, int16_t y, int16_t w, int16_t h, uint16_t id,
                  std::u16string_view text);
    bool add_static(uint32_t style, int16_t x, int16_t y, int16_t w, int16_t h, uint16_t id,
                    std::u16string_view text);
    bool add_control_class(uint32_t style, int16_t x, int16_t y, int16_t w, int16_t h, uint16_t id,
                           uint16_t title_ordinal, std::u16string_view class_name);
    bool add_progress_bar(uint32_t style, int16_t x, int16_t y, int16_t w, int16_t h, uint16_t id);
    // Class atom and title both as ordinals.
    bool add_item_ord(uint32_t style, int16_t x, int16_t y, int16_t w, int16_t h, uint16_t id,
                      uint16_t title_ordinal, uint16_t class_atom);
    bool add_combobox(uint32_t style, int16_t x, int16_t y, int16_t w, int16_t h, uint16_t id);
    bool add_image(uint32_t style, int16_t x, int16_t y, int16_t w, int16_t h, uint16_t id, uint16_t ordinal);
    // Class and title both as texts.
    bool add_item_named(uint32_t style, int16_t x, int16_t y, int16_t w, int16_t h, uint16_t id,
                        std::u16string_view text, std::u16string_view class_name);
    bool add_syslink(uint32_t style, int16_t x, int16_t y, int16_t w, int16_t h, uint16_t id,
                     std::u16string_view text);
    bool add_list_view(uint32_t style, int16_t x, int16_t y, int16_t w, int16_t h, uint16_t id);

    // Assembles the template; the buffer stays the object's until the next
    // build, reset or destruction. Null (size 0) when memory runs out.
    const uint8_t* build(size_t* out_size = nullptr);

    uint32_t style = 0x90C808C0;
    uint32_t ex_style = 0;
    uint16_t item_count = 0;
    int16_t x = 0, y = 0, cx = 0, cy = 0;
    std::u16string title;
    std::u16string font_name;
    uint16_t font_size = 8;

protected:
    std::vector<uint8_t> items;
    std::vector<uint8_t> built;

private:
    // A class or title field: an ordinal (0xFFFF, value) or a text with its NUL.
    struct field {
        bool ordinal;
        uint16_t value;
        std::u16string_view text;
    };
    bool append(uint32_t style, int16_t x, int16_t y, int16_t w, int16_t h, uint16_t id, field cls, field title);
};

// True when a font family of that name is installed.
bool font_family_installed(std::u16string_view family);

}  // namespace cl
