// disp_element.h: the base of every display element of a skin: what all
// kinds share (window, rectangle, drawing parameters, on and print flags,
// section and method), the keys every kind reads, and the operations
// through which the window drives its elements.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "dll/skin/draw_params.h"
#include "dll/skin/skin_section.h"

namespace skin {

class canvas;
class skin_window;

// Mouse kinds of on_mouse: a click (released without a drag), a press (also
// a double click), a move; (-1, -1, mouse_move) when the pointer leaves.
inline constexpr int32_t mouse_click = 0;
inline constexpr int32_t mouse_down = 1;
inline constexpr int32_t mouse_move = 2;

// The tick stored at the start of each value update pass; every interval
// test of an element compares against it, as unsigned 32-bit differences.
extern std::atomic<uint32_t> update_tick;

class disp_element {
public:
    disp_element() = default;
    disp_element(const disp_element&) = delete;
    disp_element& operator=(const disp_element&) = delete;

    virtual ~disp_element() = default;
    virtual bool is_on() { return on; }
    // The base reading: "alpha_val", "force_blit", the transform list (the
    // [All] list when the section has none and does not say "none") and
    // "print_allowed". Throws skin_error.
    virtual void read_params(skin_section& reader);
    // 64-bit values arrive truncated to their low 32 bits, smaller ones
    // zero-extended.
    virtual void set_value64(int64_t value) { set_value(int32_t(uint32_t(uint64_t(value)))); }
    virtual void set_value(int32_t) {}
    virtual void set_value16(uint16_t value) { set_value(int32_t(value)); }
    virtual void set_value8(uint8_t value) { set_value(int32_t(value)); }
    virtual void set_text(const char16_t*) {}
    virtual void paint(canvas& target, const rect& clip) = 0;
    // The new on state.
    virtual bool toggle() = 0;
    // A new maximum.
    virtual void step(int32_t) {}
    // True when handled.
    virtual bool on_mouse(int32_t, int32_t, int32_t) { return false; }
    virtual bool blocks_mouse() { return false; }
    // Where a display key moves the pointer to and presses: a point the
    // element answers to. Here the rect's top-left corner.
    virtual void press_point(int32_t& x, int32_t& y) const
    {
        x = r.left;
        y = r.top;
    }
    virtual void invalidate() {}
    virtual void restart_timing() {}
    virtual bool allows_layered() { return true; }
    virtual bool print_allowed() { return print_allowed_flag; }

    // The window's invalidation of the element's rect, without erasing: on
    // screen the rect, off screen or as an icon a rate-limited repaint.
    void invalidate_rect();

    skin_window* window = nullptr;
    rect r;
    draw_params params;
    bool on = true;
    bool print_allowed_flag = true;
    std::u16string section_name;
    std::u16string method;
};

}  // namespace skin
