// dialog_template.cpp: reads an in-memory dialog template field by field,
// every read checked against the template's size, and writes one.
#include "platform/gui/dialog_template.h"

namespace gui {

namespace {

// Turns a dialog template in memory into a dialog_layout and back. writer appends little-endian
// fields to a byte vector; reader walks the given bytes with one position and reports failure as
// soon as a field would pass the end. read_dialog_template and write_dialog_template go through
// the same fields in the same order, so a change to one needs its match in the other. Both take
// the style's ds_setfont bit as the sign that the font fields are there, and both align each item
// to 4 bytes from the template's start.
class writer {
public:
    void u16(uint16_t v)
    {
        bytes.push_back(uint8_t(v));
        bytes.push_back(uint8_t(v >> 8));
    }
    void u32(uint32_t v)
    {
        u16(uint16_t(v));
        u16(uint16_t(v >> 16));
    }
    void text(std::u16string_view s)
    {
        for (char16_t c : s) u16(c);
        u16(0);
    }
    void name(const template_name& n)
    {
        if (n.is_ordinal) {
            u16(0xFFFF);
            u16(n.ordinal);
        } else {
            text(n.text);
        }
    }
    void align4()
    {
        while (bytes.size() % 4) bytes.push_back(0);
    }
    std::vector<uint8_t> bytes;
};

class reader {
public:
    reader(const uint8_t* data, size_t size) : data(data), size(size) {}
    bool u16(uint16_t& v)
    {
        // Comparing with what is left, instead of adding to at, cannot overflow. A failed read
        // leaves v and the position as they were.
        if (at > size || size - at < 2) return false;
        v = uint16_t(data[at] | data[at + 1] << 8);
        at += 2;
        return true;
    }
    bool u32(uint32_t& v)
    {
        uint16_t lo = 0, hi = 0;
        if (!u16(lo) || !u16(hi)) return false;
        v = lo | uint32_t(hi) << 16;
        return true;
    }
    bool i16(int16_t& v)
    {
        uint16_t u = 0;
        if (!u16(u)) return false;
        v = int16_t(u);
        return true;
    }
    bool text(std::u16string& out)
    {
        out.clear();
        for (;;) {
            uint16_t c = 0;
            if (!u16(c)) return false;
            if (c == 0) return true;
            out.push_back(char16_t(c));
        }
    }
    // A menu or class field: 0 for none, 0xFFFF and an ordinal, or a text.
    bool name(template_name& out)
    {
        // The first unit decides the form. In a text it is already the first character, so it is
        // put back in front after the rest is read: "B" is taken here, "utton" by text.
        uint16_t first = 0;
        if (!u16(first)) return false;
        if (first == 0xFFFF) {
            out.is_ordinal = true;
            return u16(out.ordinal);
        }
        out.is_ordinal = false;
        if (first == 0) {
            out.text.clear();
            return true;
        }
        if (!text(out.text)) return false;
        out.text.insert(out.text.begin(), char16_t(first));
        return true;
    }
    bool align4()
    {
        // Rounds the offset, not the address, up to a multiple of 4: 30 becomes 32, and 32 stays.
        size_t next = (at + 3) & ~size_t(3);
        if (next > size) return false;
        at = next;
        return true;
    }
    bool bytes(size_t n, std::vector<uint8_t>& out)
    {
        if (n > size - at) return false;
        out.assign(data + at, data + at + n);
        at += n;
        return true;
    }

private:
    const uint8_t* data;
    size_t size;
    size_t at = 0;
};

}  // namespace

std::optional<dialog_layout> read_dialog_template(const uint8_t* data, size_t size)
{
    // Every failure gives nullopt, so a caller never gets a partly filled layout.
    if (!data) return std::nullopt;
    reader r(data, size);
    dialog_layout d;
    uint16_t count = 0;
    if (!r.u32(d.style) || !r.u32(d.ex_style) || !r.u16(count) || !r.i16(d.x) || !r.i16(d.y) || !r.i16(d.cx) ||
        !r.i16(d.cy) || !r.name(d.menu) || !r.name(d.class_name) || !r.text(d.title))
        return std::nullopt;
    if (d.style & ds_setfont) {
        if (!r.u16(d.font_size) || !r.text(d.font_name)) return std::nullopt;
    }
    for (uint16_t i = 0; i < count; ++i) {
        dialog_item item;
        uint16_t extra = 0;
        if (!r.align4() || !r.u32(item.style) || !r.u32(item.ex_style) || !r.i16(item.x) || !r.i16(item.y) ||
            !r.i16(item.cx) || !r.i16(item.cy) || !r.u16(item.id) || !r.name(item.class_name) ||
            !r.name(item.title) || !r.u16(extra))
            return std::nullopt;
        // The creation data's length word counts itself when it is not 0.
        if (extra > 2 && !r.bytes(extra - 2u, item.creation_data)) return std::nullopt;
        d.items.push_back(std::move(item));
    }
    return d;
}

std::vector<uint8_t> write_dialog_template(const dialog_layout& layout)
{
    writer w;
    w.u32(layout.style);
    w.u32(layout.ex_style);
    w.u16(uint16_t(layout.items.size()));
    for (int16_t v : {layout.x, layout.y, layout.cx, layout.cy}) w.u16(uint16_t(v));
    w.name(layout.menu);
    w.name(layout.class_name);
    w.text(layout.title);
    // The bit decides, not the font name: without it the font fields are left out even when the
    // layout holds them, since a reader would take them for the first item.
    if (layout.style & ds_setfont) {
        w.u16(layout.font_size);
        w.text(layout.font_name);
    }
    for (const dialog_item& item : layout.items) {
        // Padding goes before an item, so none follows the last one.
        w.align4();
        w.u32(item.style);
        w.u32(item.ex_style);
        for (int16_t v : {item.x, item.y, item.cx, item.cy}) w.u16(uint16_t(v));
        w.u16(item.id);
        w.name(item.class_name);
        w.name(item.title);
        // The length includes its own two bytes: 6 bytes of data are written as 8, and no data as
        // 0.
        w.u16(item.creation_data.empty() ? 0 : uint16_t(item.creation_data.size() + 2));
        w.bytes.insert(w.bytes.end(), item.creation_data.begin(), item.creation_data.end());
    }
    return w.bytes;
}

}  // namespace gui
