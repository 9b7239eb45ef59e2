// disp_active.h: the elements that make a skin interactive or steer other
// elements: the mouse-sensitive active area with its state frames, hit
// regions and cross-fades (disp_activearea), the range switch
// (disp_activate), the alpha fader (disp_fader) and the change display
// (disp_delta).
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>

#include "common/timer/base_timer.h"
#include "dll/skin/disp_element.h"
#include "platform/gui/region.h"

namespace skin {

// States of an active area; a state without a frame of its own shows frame 0.
inline constexpr int32_t area_normal = 0;
inline constexpr int32_t area_pressed = 1;
inline constexpr int32_t area_hover = 2;
inline constexpr int32_t area_latched = 3;

class disp_activearea : public disp_element {
public:
    ~disp_activearea() override;
    void read_params(skin_section& reader) override;
    void paint(canvas& target, const rect& clip) override;
    bool toggle() override;
    bool on_mouse(int32_t x, int32_t y, int32_t kind) override;
    void press_point(int32_t& x, int32_t& y) const override;
    void invalidate() override;
    // What a click does; derived kinds give it actions.
    virtual void on_click() {}
    // Changes the state; some changes start a cross-fade.
    void set_state(int32_t n);
    // One 25 ms step of a cross-fade (the fade job).
    void fade_tick();

    const canvas* bitmap = nullptr;
    std::atomic<int32_t> state{area_normal}, previous_state{area_normal};
    gui::hrgn normal_region = nullptr, hover_region = nullptr, latched_region = nullptr;
    int32_t frames = 0;
    int32_t area = 0;
    std::atomic<bool> fading{false};
    bool mouse_over_action = false;
    int32_t blend_time = 0;
    uint32_t blend_in = 0, blend_out = 0;
    std::atomic<int32_t> incoming_alpha{0}, outgoing_alpha{0};
    std::atomic<int32_t> alpha_step{0};
    cl::timer_handle fade_job{nullptr};
    std::u16string owner_text;
    // The point a display key presses, relative to the rect's corner.
    int32_t press_x = 0, press_y = 0;

private:
    void end_fade();
    bool hits(int32_t x, int32_t y) const;
    // The region that decides a hit in state s; null when the rect alone does.
    gui::hrgn region_of(int32_t s) const;
    void choose_press_point();
    uint32_t frame_of(int32_t s) const { return s >= 0 && s < frames ? uint32_t(s) : 0; }
};

class disp_activate : public disp_element {
public:
    void read_params(skin_section& reader) override;
    void set_value(int32_t v) override;
    void paint(canvas&, const rect&) override {}
    bool toggle() override { return on = !on; }
    bool blocks_mouse() override { return catch_mouse != 0 && !active; }

    int32_t last_value = INT_MIN;
    int32_t min = -2147483647, max = 2147483647;
    int32_t catch_mouse = 0;
    std::u16string targets;
    bool active = false;
};

class disp_fader : public disp_element {
public:
    void read_params(skin_section& reader) override;
    void set_value(int32_t v) override;
    void paint(canvas&, const rect&) override {}
    bool toggle() override { return on = !on; }

    int32_t last_value = 0, current_alpha = 0, value_range = 1, alpha_range = 0, target_alpha = 0;
    int32_t min = 0, max = 0, min_alpha = 0, max_alpha = 255, alpha_step = 1;
    uint32_t blend_time = 1000;
    bool invert = false;
    std::u16string targets;
};

class disp_delta : public disp_element {
public:
    void read_params(skin_section& reader) override;
    void set_value(int32_t v) override;
    bool is_on() override { return inner ? inner->is_on() : on; }
    void paint(canvas& target, const rect& clip) override;
    bool toggle() override { return inner ? inner->toggle() : (on = !on); }
    void restart_timing() override;

    int32_t current = 0, previous = 0;
    uint32_t updatetime = 1000;
    uint32_t invert = 0;
    uint32_t last_sample = 0;
    std::unique_ptr<disp_element> inner;
};

}  // namespace skin
