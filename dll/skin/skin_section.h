// skin_section.h: the section reader of a skin parse: every key of a skin
// file is read through it, by the value rules of the skin format (strings,
// integers, rectangles, colours, transform lists).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dll/skin/draw_params.h"

namespace cl {
class ini_file;
}

namespace skin {

class skin_window;

// Left, top and the exclusive right and bottom edges.
struct rect {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    int32_t width() const { return right - left; }
    int32_t height() const { return bottom - top; }
    bool operator==(const rect&) const = default;
};

// No 0x00RRGGBB colour has a high byte: a skin without "TransparentColor".
inline constexpr uint32_t no_transparent_color = 0xFFFFFFFFu;

// The first n numbers of a value: trimmed, leading commas skipped, a run of
// commas one separator, each number by the decimal integer rule, missing
// ones 0. Answers how many were present.
int32_t split_numbers(std::u16string_view value, int32_t* out, int32_t n);

class skin_section {
public:
    skin_window* window = nullptr;
    uint32_t transparent_color = no_transparent_color;
    cl::ini_file* ini = nullptr;
    std::u16string file;
    std::u16string section = u"All";
    int32_t background_width = 0, background_height = 0;
    transform_list all_transforms;

    // Empty when missing.
    std::u16string get_string(std::u16string_view key) const;
    // def when missing; an empty value gives 0.
    int32_t get_int(std::u16string_view key, int32_t def) const;
    // With check, an empty or inverted rectangle throws "Invalid rectangle";
    // a corner outside the background throws "Rectangle exceeds background
    // boundaries" always.
    void get_rect(std::u16string_view key, rect& out, bool check) const;
    // False when the key is missing or empty; channels taken modulo 256.
    bool get_color(std::u16string_view key, uint8_t& red, uint8_t& green, uint8_t& blue) const;
    // "transform1", "transform2", … until the first empty one; "none"
    // clears the list. True when at least one entry was stored.
    bool read_transforms(transform_list& out) const;
};

}  // namespace skin
