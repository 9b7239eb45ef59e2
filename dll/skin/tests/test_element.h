// test_element.h: the least element kind, for the parser and element tests
// until the kinds of the skin arrive: it reads the base keys and "rect",
// keeps the last value and text it got, paints its rectangle in one colour
// and, with "mouse" 1, takes the mouse events in its rectangle (recording
// every event offered; "block" 1 hides the elements below from the mouse);
// a host that makes it for every method; and an active area that counts
// its clicks.
#pragma once

#include <string>
#include <vector>

#include "common/strutil/edit.h"
#include "dll/skin/canvas.h"
#include "dll/skin/disp_active.h"
#include "dll/skin/disp_element.h"
#include "dll/skin/skin_helper.h"

namespace skin_test {

class test_element : public skin::disp_element {
public:
    void read_params(skin::skin_section& reader) override
    {
        disp_element::read_params(reader);
        reader.get_rect(u"rect", r, true);
        handles_mouse = reader.get_int(u"mouse", 0) != 0;
        blocks = reader.get_int(u"block", 0) != 0;
    }
    void set_value(int32_t v) override { value = v; }
    void set_text(const char16_t* t) override { text = t ? t : u""; }
    void paint(skin::canvas& target, const skin::rect& clip) override
    {
        skin::canvas dot;
        if (!dot.alloc(r.width(), r.height())) return;
        std::fill_n(dot.pixels, dot.pixel_count(), 0xFF00FF00u);
        target.draw_clipped(r.left, r.top, r.width(), r.height(), dot, 0, r.width(), params, clip);
    }
    bool toggle() override { return on = !on; }
    bool allows_layered() override { return method != u"fader"; }
    bool on_mouse(int32_t x, int32_t y, int32_t kind) override
    {
        mice.push_back({x, y, kind});
        return handles_mouse && x >= r.left && x < r.right && y >= r.top && y < r.bottom;
    }
    bool blocks_mouse() override { return blocks; }
    void invalidate() override { ++invalidations; }

    struct mouse_event {
        int32_t x, y, kind;
        bool operator==(const mouse_event&) const = default;
    };
    std::vector<mouse_event> mice;
    bool handles_mouse = false, blocks = false;
    int32_t invalidations = 0;

    int32_t value = -12345;
    std::u16string text;
};

class test_helper : public skin::tu_skin_helper {
public:
    explicit test_helper(cl::cached_ini* host = nullptr) : tu_skin_helper(host) {}
    std::unique_ptr<skin::disp_element> make_element(std::u16string_view, skin::skin_window&) override
    {
        return std::make_unique<test_element>();
    }
};

class counting_area : public skin::disp_activearea {
public:
    void on_click() override { ++clicks; }
    int32_t clicks = 0;
};

}  // namespace skin_test
