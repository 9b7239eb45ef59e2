// dlgbox_template.cpp: the in-memory dialog template's records and its
// assembly.
#include "common/dlgbox/dlgbox_template.h"

#include <new>

#include "common/sync/build.h"

#if !KORVALUNE_KERNEL
#include "platform/gui/graphics.h"
#endif

namespace cl {

namespace {

constexpr uint32_t ws_child = 0x40000000;

void put16(std::vector<uint8_t>& b, uint16_t v)
{
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void put32(std::vector<uint8_t>& b, uint32_t v)
{
    put16(b, uint16_t(v));
    put16(b, uint16_t(v >> 16));
}
void put_text(std::vector<uint8_t>& b, std::u16string_view s)
{
    for (char16_t c : s) put16(b, uint16_t(c));
    put16(b, 0);
}
void pad4(std::vector<uint8_t>& b)
{
    while (b.size() % 4) b.push_back(0);
}

}  // namespace

bool font_family_installed(std::u16string_view family)
{
#if KORVALUNE_KERNEL
    (void)family;
    return false;
#else
    return gui::font_family_installed(family);
#endif
}

dlgbox_template::dlgbox_template(int16_t width, int16_t height)
{
    dlgbox_template::reset();
    cx = width;
    cy = height;
}

void dlgbox_template::reset()
{
    style = 0x90C808C0;
    ex_style = 0;
    item_count = 0;
    x = y = cx = cy = 0;
    title.clear();
    font_name = font_family_installed(u"Tahoma") ? u"Tahoma" : u"MS Sans Serif";
    font_size = 8;
    std::vector<uint8_t>().swap(items);
    std::vector<uint8_t>().swap(built);
}

bool dlgbox_template::append(uint32_t item_style, int16_t ix, int16_t iy, int16_t w, int16_t h, uint16_t id,
                             field cls, field item_title)
{
    try {
        std::vector<uint8_t> r;
        r.reserve(28 + 2 * (cls.text.size() + item_title.text.size()));
        put32(r, item_style | ws_child);
        put32(r, 0);
        put16(r, uint16_t(ix));
        put16(r, uint16_t(iy));
        put16(r, uint16_t(w));
        put16(r, uint16_t(h));
        put16(r, id);
        for (const field& f : {cls, item_title}) {
            if (f.ordinal) {
                put16(r, 0xFFFF);
                put16(r, f.value);
            } else {
                put_text(r, f.text);
            }
        }
        put16(r, 0);   // no creation data
        pad4(r);
        items.insert(items.end(), r.begin(), r.end());
    } catch (const std::bad_alloc&) {
        return false;
    }
    ++item_count;
    return true;
}

bool dlgbox_template::add_control(uint32_t s, int16_t ix, int16_t iy, int16_t w, int16_t h, uint16_t id,
                                  std::u16string_view text, uint16_t class_atom)
{
    return append(s, ix, iy, w, h, id, {true, class_atom, {}}, {false, 0, text});
}
bool dlgbox_template::add_button(uint32_t s, int16_t ix, int16_t iy, int16_t w, int16_t h, uint16_t id,
                                 std::u16string_view text)
{
    return add_control(s, ix, iy, w, h, id, text, 0x0080);
}
bool dlgbox_template::add_edit(uint32_t s, int16_t ix, int16_t iy, int16_t w, int16_t h, uint16_t id,
                               std::u16string_view text)
{
    return add_control(s, ix, iy, w, h, id, text, 0x0081);
}
bool dlgbox_template::add_static(uint32_t s, int16_t ix, int16_t iy, int16_t w, int16_t h, uint16_t id,
                                 std::u16string_view text)
{
    return add_control(s, ix, iy, w, h, id, text, 0x0082);
}
bool dlgbox_template::add_control_class(uint32_t s, int16_t ix, int16_t iy, int16_t w, int16_t h, uint16_t id,
                                        uint16_t title_ordinal, std::u16string_view class_name)
{
    return append(s, ix, iy, w, h, id, {false, 0, class_name}, {true, title_ordinal, {}});
}
bool dlgbox_template::add_progress_bar(uint32_t s, int16_t ix, int16_t iy, int16_t w, int16_t h, uint16_t id)
{
    return add_control_class(s, ix, iy, w, h, id, 0, u"msctls_progress32");
}
bool dlgbox_template::add_item_ord(uint32_t s, int16_t ix, int16_t iy, int16_t w, int16_t h, uint16_t id,
                                   uint16_t title_ordinal, uint16_t class_atom)
{
    return append(s, ix, iy, w, h, id, {true, class_atom, {}}, {true, title_ordinal, {}});
}
bool dlgbox_template::add_combobox(uint32_t s, int16_t ix, int16_t iy, int16_t w, int16_t h, uint16_t id)
{
    return add_item_ord(s, ix, iy, w, h, id, 0, 0x0085);
}
bool dlgbox_template::add_image(uint32_t s, int16_t ix, int16_t iy, int16_t w, int16_t h, uint16_t id,
                                uint16_t ordinal)
{
    return add_item_ord(s, ix, iy, w, h, id, ordinal, 0x0082);
}
bool dlgbox_template::add_item_named(uint32_t s, int16_t ix, int16_t iy, int16_t w, int16_t h, uint16_t id,
                                     std::u16string_view text, std::u16string_view class_name)
{
    return append(s, ix, iy, w, h, id, {false, 0, class_name}, {false, 0, text});
}
bool dlgbox_template::add_syslink(uint32_t s, int16_t ix, int16_t iy, int16_t w, int16_t h, uint16_t id,
                                  std::u16string_view text)
{
    return add_item_named(s, ix, iy, w, h, id, text, u"SysLink");
}
bool dlgbox_template::add_list_view(uint32_t s, int16_t ix, int16_t iy, int16_t w, int16_t h, uint16_t id)
{
    return add_item_named(s, ix, iy, w, h, id, u"", u"SysListView32");
}

const uint8_t* dlgbox_template::build(size_t* out_size)
{
    std::vector<uint8_t>().swap(built);
    try {
        std::vector<uint8_t> b;
        b.reserve(30 + 2 * (title.size() + font_name.size()) + items.size());
        put32(b, style);
        put32(b, ex_style);
        put16(b, item_count);
        put16(b, uint16_t(x));
        put16(b, uint16_t(y));
        put16(b, uint16_t(cx));
        put16(b, uint16_t(cy));
        put16(b, 0);   // no menu
        put16(b, 0);   // the system's dialog class
        put_text(b, title);
        put16(b, font_size);
        put_text(b, font_name);
        pad4(b);
        b.insert(b.end(), items.begin(), items.end());
        built.swap(b);
    } catch (const std::bad_alloc&) {
        if (out_size) *out_size = 0;
        return nullptr;
    }
    if (out_size) *out_size = built.size();
    return built.data();
}

}  // namespace cl
