// skin_section.cpp: the value rules of the skin format and the error text.
#include "dll/skin/skin_section.h"

#include "common/ini/ini_file.h"
#include "common/strutil/edit.h"
#include "common/text/int_text.h"
#include "common/text/number_scan.h"
#include "dll/skin/skin_error.h"

namespace skin {

// Reads typed values from one section of a skin file and builds the engine's error text.
// Rectangles, colours and transform lists go through get_string, and split_numbers turns their
// comma lists into arrays padded with zeros. The reader's section and background size are shared
// state that must be set before a rectangle is read. A bad rectangle throws an error naming that
// section and file.
skin_error::skin_error(const skin_section* reader, std::u16string_view cause)
{
    text = u"Cause: ";
    text += cause;
    if (reader) {
        text += u"\nSection: ";
        text += reader->section;
        text += u"\nFile: ";
        text += reader->file;
    }
}

// Each half of six must read 0, 0, 0, then 359 or 360, then 255, 255. A line with only six numbers
// is not an identity, because its second half is padded with zeros.
bool color_transform::is_identity() const
{
    for (int half = 0; half < 12; half += 6)
        if (v[half] != 0 || v[half + 1] != 0 || v[half + 2] != 0 || (v[half + 3] != 359 && v[half + 3] != 360) ||
            v[half + 4] != 255 || v[half + 5] != 255)
            return false;
    return true;
}

int32_t split_numbers(std::u16string_view value, int32_t* out, int32_t n)
{
    std::u16string text(value);
    cl::trim_w(text);
    int32_t found = 0;
    size_t at = 0;
    // Empty fields hold no place: ",,5,,7" with n = 3 stores 5, 7, 0 and returns 2.
    while (found < n && at < text.size()) {
        while (at < text.size() && text[at] == u',') ++at;   // leading commas and runs of them
        if (at >= text.size()) break;
        size_t end = text.find(u',', at);
        if (end == std::u16string::npos) end = text.size();
        out[found++] = cl::wsv_to_int(std::u16string_view(text).substr(at, end - at), false);
        at = end;
    }
    for (int32_t i = found; i < n; ++i) out[i] = 0;
    return found;
}

std::u16string skin_section::get_string(std::u16string_view key) const
{
    std::u16string value;
    if (!ini || !ini->get_string(section, key, value)) value.clear();
    return value;
}

int32_t skin_section::get_int(std::u16string_view key, int32_t def) const
{
    std::u16string value;
    // Only a missing key gives def, so this asks the ini directly: get_string would make missing
    // and empty look alike.
    if (!ini || !ini->get_string(section, key, value)) return def;
    return cl::str_to_int(value, false);
}

void skin_section::get_rect(std::u16string_view key, rect& out, bool check) const
{
    int32_t n[4];
    split_numbers(get_string(key), n, 4);
    out = rect{n[0], n[1], n[2], n[3]};
    if (check && (out.bottom - out.top <= 0 || out.right - out.left <= 0)) throw skin_error(this, u"Invalid rectangle");
    // The limit itself is allowed because right and bottom are exclusive: on a background 200
    // wide, 200 passes and 201 throws.
    auto inside = [](int32_t v, int32_t limit) { return v >= 0 && v <= limit; };
    if (!inside(out.left, background_width) || !inside(out.top, background_height) ||
        !inside(out.right, background_width) || !inside(out.bottom, background_height))
        throw skin_error(this, u"Rectangle exceeds background boundaries");
}

bool skin_section::get_color(std::u16string_view key, uint8_t& red, uint8_t& green, uint8_t& blue) const
{
    std::u16string value = get_string(key);
    cl::trim_w(value);
    if (value.empty()) return false;
    int32_t n[3];
    split_numbers(value, n, 3);
    red = uint8_t(n[0]);
    green = uint8_t(n[1]);
    blue = uint8_t(n[2]);
    return true;
}

bool skin_section::read_transforms(transform_list& out) const
{
    out.clear();
    // A gap ends the list: with transform1 and transform3 only the first is read. An identity
    // entry is dropped without ending it.
    for (uint32_t index = 1;; ++index) {
        const std::u16string value = get_string(u"transform" + cl::to_wstring_int(int32_t(index)));
        if (value.empty()) break;
        if (cl::to_lower_w(value) == u"none") {
            out.clear();
            return false;
        }
        color_transform t;
        split_numbers(value, t.v, 12);
        if (!t.is_identity()) out.push_back(t);
    }
    return !out.empty();
}

}  // namespace skin
