// disp_graph.h: the history graph: a short history of its value shown as
// an anti-aliased line in a canvas of its own or through one embedded
// element per point, with a scale that rises at once and falls after a
// waiting time, optionally in fixed steps, and up to two scale displays.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "dll/skin/canvas.h"
#include "dll/skin/disp_element.h"
#include "platform/gui/graphics_text.h"

namespace skin {

inline constexpr uint32_t max_history_points = 100;

class disp_graph : public disp_element {
public:
    void read_params(skin_section& reader) override;
    void set_value(int32_t v) override;
    void paint(canvas& target, const rect& clip) override;
    bool toggle() override;
    void invalidate() override;
    void restart_timing() override;

    bool line_mode() const { return pen.width > 0; }
    // The widest pen that draws differently in a rect: every pixel lies
    // within one diagonal of each point of the line, so a pen twice as wide
    // (and a pixel more each side for the smoothed edge) covers what any
    // wider one covers. Wider pens only cost: the round joins and caps take
    // segments in proportion to the width's square root, and a line size
    // of a million kept a graph's host busy drawing.
    static int32_t widest_line(const rect& area);
    // The row of a point's value in a line canvas of height h at scale d.
    static int32_t row_of(int32_t value, int32_t h, int32_t d);

    int32_t max = 0;
    int32_t scale = 0;
    int32_t minmax = 0;
    uint32_t updatetime = 1;
    uint32_t updateinterval = 1;
    uint32_t interval_counter = 1;
    int32_t inactivevalue = 0;
    uint32_t last_point_time = 0;
    uint32_t last_scale_check = 0;
    uint32_t maxadjusttime = 0;
    int32_t step_index = 0;
    std::vector<std::unique_ptr<disp_element>> point_elements;
    std::unique_ptr<disp_element> scale_element1, scale_element2;
    std::vector<int32_t> history;   // index 0 oldest
    // Kept in 64 bits: the values of one point would overflow 32.
    int64_t sum = 0;
    int64_t samples = 0;
    uint32_t points_count = 1;
    std::vector<int32_t> maxsteps;
    bool scale1_below = false, scale2_below = false;
    bool reversed = false;
    bool zero_blank = false;
    canvas line;
    gui::pen pen{0xFF000000u, 0, gui::line_join_round, gui::line_cap_round};
    std::vector<gui::point> points;
    // The points and the scale the line canvas was last drawn from; empty
    // before the first drawing.
    std::vector<int32_t> drawn_history;
    int32_t drawn_scale = 0;

private:
    void adjust_scale();
    void apply_scale(int32_t new_scale);
    // The index of the first step at or above v, the last when none is.
    int32_t step_for(int32_t v) const;
    void draw_line_mode(int32_t s);
    std::unique_ptr<disp_element> make_embedded(skin_section& reader, const std::u16string& section);
};

}  // namespace skin
