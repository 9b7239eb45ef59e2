// disp_frame.h: the frame family of display elements: a value shown as one
// frame of a bitmap strip or as a coloured bar (disp_frame), jumping to the
// value's frame (disp_animation), moving toward it in steps (disp_slider),
// or looping while the value lies in a range (disp_motion).
#pragma once

#include <climits>
#include <cstdint>

#include "dll/skin/disp_element.h"

namespace skin {

// A strip of frames from the bitmap cache, one frame per rect height, for
// the frame family and the active areas: the frame count, the strip made a
// column, the size checks and the cropping. Throws skin_error with
// load_error when the file does not load.
const canvas* load_frame_strip(skin_section& reader, const std::u16string& file, const draw_params& p, const rect& r,
                               const char16_t* load_error, uint32_t& frames);
// Frame number of the strip at the rect, cropped to its box, clipped.
void draw_frame(canvas& target, const canvas& strip, uint32_t frame, const rect& r, const draw_params& p,
                const rect& clip);

class disp_frame : public disp_element {
public:
    ~disp_frame() override;
    void read_params(skin_section& reader) override;
    void paint(canvas& target, const rect& clip) override;
    bool toggle() override;
    void invalidate() override;
    // Shows value × bar_mult ÷ bar_div, clamped to 0 … total.
    void set_frame(int32_t value);

    const canvas* bitmap = nullptr;
    bool bar = false;
    uint32_t bar_color = 0;       // 0xAARRGGBB, straight
    bool outline = false;
    uint32_t outline_color = 0;   // 0xAARRGGBB, straight
    int32_t outline_width = 0;
    uint32_t bar_direction = 0;   // 0 up, 1 left from the right edge, 2 down, 3 right
    uint32_t total = 0;
    uint32_t current = 0;
    int32_t area = 0;
    int32_t height = 0, width = 0;
    int32_t bar_mult = 1;
    uint32_t bar_div = 1;
    uint8_t outline_alpha = 255;
};

class disp_animation : public disp_frame {
public:
    void read_params(skin_section& reader) override;
    void set_value(int32_t v) override;
    void step(int32_t new_max) override;
    int32_t value_to_frame(int32_t v) const;

    int32_t mod = 1, div = 1, offset = 0, min = 0, max = 0, frames = 0;
    int32_t break1 = 0, break2 = 0, frames2 = 0, frames3 = 0;
    int32_t last_value = INT_MIN;   // a slider's current position
    int32_t break1_read = 0, break2_read = 0, max_read = 0;
};

class disp_slider : public disp_animation {
public:
    void read_params(skin_section& reader) override;
    void set_value(int32_t v) override;
    void restart_timing() override;

    int32_t stepsize = 1, stepsize2 = 1, stepsize3 = 1, scale = 1;
    uint32_t updatetime = 1;
    uint32_t last_step = 0;
};

class disp_motion : public disp_frame {
public:
    void read_params(skin_section& reader) override;
    void set_value(int32_t v) override;
    void restart_timing() override;

    int32_t updatetime = 1, min = INT_MIN, max = INT_MAX;
    uint32_t motion_frame = 0;
    uint32_t last_step = 0;
    int32_t pause = 0, idleframe = 0, pauseframe = 0;
    bool paused = false;
};

}  // namespace skin
