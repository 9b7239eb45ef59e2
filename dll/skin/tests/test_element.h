// test_element.h: the least element kind, for the parser and element tests
// until the kinds of the skin arrive: it reads the base keys and "rect",
// keeps the last value and text it got and paints its rectangle in one
// colour; and a host that makes it for every method.
#pragma once

#include <string>

#include "common/strutil/edit.h"
#include "dll/skin/canvas.h"
#include "dll/skin/disp_element.h"
#include "dll/skin/skin_helper.h"

namespace skin_test {

class test_element : public skin::disp_element {
public:
    void read_params(skin::skin_section& reader) override
    {
        disp_element::read_params(reader);
        reader.get_rect(u"rect", r, true);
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

}  // namespace skin_test
