// frame_test.cpp: the frame family through the skin parser: value to frame
// mapping with breaks, offset, div and mod; strips and their size checks;
// bars with mult, div and painting; the slider's steps, the motion's loop
// and pause, rescaling; and the reading errors.
#include <gtest/gtest.h>

#include "dll/skin/disp_frame.h"
#include "dll/skin/skin_error.h"
#include "dll/skin/skin_window.h"
#include "dll/skin/tests/skin_fixture.h"

namespace frame_test {

using namespace skin_test;

// Drives animation, slider and motion elements that were loaded from skin text, and checks the
// frame they select, the pixels they paint or the cause reported for a bad section. A test joins
// its sections, often made by bar_section(), and passes them to parse(), which puts this [All]
// header in front and loads a new window. element() then finds an element by section name, and
// set_value() moves it. Sliders and motions also depend on the global skin::update_tick, so a test
// sets the tick before it sends the value.
const std::string all = "[All]\nVersion=tumoskin v1.0\nName=Frames\nBackground=bg.bmp\n";

class frames : public skin_fixture {
protected:
    // The background is 100 by 50 in one colour, so 0xFF204060 in a composed pixel means that
    // nothing was painted there.
    frames() { write("bg.bmp", bmp24(solid(100, 50, 0xFF204060))); }
    // Parses the sections after [All] into a new window.
    void parse(const std::string& sections)
    {
        write("skin.ini", all + sections);
        // The old window goes away here together with its elements, so references from element()
        // do not outlive the next parse().
        window = std::make_unique<skin::skin_window>(u"w");
        // Set before create(), because that call reads the sections and some tests load failing
        // ones on purpose.
        window->error_boxes = false;
        window->create(u"C:\\skins\\test\\skin.ini");
    }
    template <typename T> T& element(const std::u16string& section)
    {
        // A binding of another kind than T makes the reference cast throw std::bad_cast, which
        // ends the test instead of returning a wrong type.
        for (auto& b : window->bindings)
            if (b.section == section) return dynamic_cast<T&>(*b.element);
        ADD_FAILURE() << narrow(section) << " not loaded";
        // A reference has to refer to something, so after the failure is recorded the only way out
        // is to throw.
        throw std::runtime_error("missing element");
    }
    // The frames shown for each value in turn.
    static std::vector<uint32_t> shown(skin::disp_frame& e, std::initializer_list<int32_t> values)
    {
        std::vector<uint32_t> out;
        for (int32_t v : values) {
            // The values go to the same element one after another, so for kinds that remember
            // their position the order matters.
            e.set_value(v);
            out.push_back(e.current);
        }
        return out;
    }

    std::unique_ptr<skin::skin_window> window;
};

using frame_list = std::vector<uint32_t>;

// A vertical bar of rect height n has n frames.
std::string bar_section(const std::string& name, const std::string& method, int32_t w, int32_t h,
                        const std::string& keys)
{
    // The keys come last and must end with a newline, or the header of the next section would be
    // glued to the last key.
    return "[" + name + "]\nmethod=" + method + "\nvalue=open\nrect=0,0," + std::to_string(w) + "," +
           std::to_string(h) + "\nbar_color=255,0,0\n" + keys;
}

TEST_F(frames, animation_values_to_frames)
{
    parse(bar_section("disp_plain", "animation", 10, 10, "max=99\n") +
          bar_section("disp_breaks", "animation", 10, 10, "max=99\nbreak1=49\nframes=5\nframes2=5\n") +
          bar_section("disp_offset", "animation", 20, 20, "max=19\noffset=5\ndiv=10\n") +
          bar_section("disp_mod", "animation", 20, 20, "max=19\nmod=4\n") +
          bar_section("disp_three", "animation", 10, 10,
                      "max=99\nbreak1=9\nbreak2=49\nframes=2\nframes2=4\nframes3=4\n"));
    // Ten frames share the 100 values 0 to 99, so 9 gives 9 * 10 / 100 = 0 and 10 gives 1. Values
    // outside the range are clamped, hence 0 for -5 and 9 for 150.
    EXPECT_EQ(shown(element<skin::disp_animation>(u"disp_plain"), {0, 9, 10, 99, -5, 150}),
              (frame_list{0, 0, 1, 9, 0, 9}));
    // break1 belongs to both ranges; the second wins.
    EXPECT_EQ(shown(element<skin::disp_animation>(u"disp_breaks"), {48, 49, 99}), (frame_list{4, 5, 9}));
    // The offset is added before the division: (95 + 5) / 10 = 10 and (144 + 5) / 10 = 14. One
    // frame per value makes the result directly visible.
    EXPECT_EQ(shown(element<skin::disp_animation>(u"disp_offset"), {95, 0, 144}), (frame_list{10, 0, 14}));
    // The remainder is taken before the clamp: 23 % 4 = 3, whereas clamping 23 to 19 first would
    // also give 3, so 4 giving 0 is what shows that mod is applied.
    EXPECT_EQ(shown(element<skin::disp_animation>(u"disp_mod"), {23, 4, 19}), (frame_list{3, 0, 3}));
    // The sections start at frames 0, 2 and 6. 9 and 49 each belong to the section they open, and
    // 99 gives 6 + 50 * 4 / 51 = 9.
    EXPECT_EQ(shown(element<skin::disp_animation>(u"disp_three"), {0, 9, 10, 49, 50, 99}),
              (frame_list{0, 2, 2, 6, 6, 9}));
    EXPECT_EQ(trace, "");
}

TEST_F(frames, strips_and_their_size_checks)
{
    // Four frames of 100 by 50 lie side by side in the file, so frame 1 is x 100 to 199. The rest
    // is zero and therefore fully transparent.
    picture strip = solid(400, 50, 0);
    for (int32_t x = 100; x < 200; ++x) strip.at(x, 10) = 0xFF00FF00;   // frame 1: one row
    write("four.bmp", bmp32(strip, false));
    write("one.bmp", bmp32(solid(100, 50, 0xFF0000FF), false));
    write("wide.bmp", bmp32(solid(300, 50, 0xFF0000FF), false));
    parse("[disp_four]\nmethod=animation\nvalue=open\nrect=0,0,100,50\nbitmap= four.bmp \nmax=3\nframes=4\n"
          "[disp_low]\nmethod=animation\nvalue=open\nrect=0,0,100,40\nbitmap=one.bmp\nmax=0\nframes=1\n"
          "[disp_wide]\nmethod=animation\nvalue=open\nrect=0,0,100,40\nbitmap=wide.bmp\nmax=0\nframes=1\n"
          "[disp_gone]\nmethod=animation\nvalue=open\nrect=0,0,100,40\nbitmap=gone.bmp\nmax=0\nframes=1\n"
          "[disp_noframes]\nmethod=animation\nvalue=open\nrect=0,0,100,50\nbitmap=four.bmp\nmax=3\n");
    auto& four = element<skin::disp_animation>(u"disp_four");
    EXPECT_EQ(four.total, 4u);
    ASSERT_NE(four.bitmap, nullptr);
    // The loaded strip is restacked from 400 by 50 to 100 by 200, with the frames one below the
    // other.
    EXPECT_EQ(four.bitmap->width, 100);
    EXPECT_EQ(four.bitmap->height, 200);
    EXPECT_EQ(cause("disp_low"), "Bitmap height/frames <-> rectangle height mismatch");
    // The height is wrong here too, 50 against 40, so this also fixes that the width is reported
    // first.
    EXPECT_EQ(cause("disp_wide"), "Bitmap width <-> rectangle width mismatch");
    EXPECT_EQ(cause("disp_gone"), "Unable to load frame bitmap");
    EXPECT_EQ(cause("disp_noframes"), "Invalid numer of frames");

    // Frame 1 paints its one row; the rest of the window keeps the background.
    four.set_value(1);
    window->compose(window->composition, skin::rect{0, 0, 100, 50}, false);
    // Pixels are addressed as row * 100 + column: row 10 is the painted row, row 11 shows the
    // background.
    EXPECT_EQ(window->composition.pixels[10 * 100 + 50], 0xFF00FF00u);
    EXPECT_EQ(window->composition.pixels[11 * 100 + 50], 0xFF204060u);
    four.set_value(0);   // an empty frame draws nothing
    window->compose(window->composition, skin::rect{0, 0, 100, 50}, false);
    EXPECT_EQ(window->composition.pixels[10 * 100 + 50], 0xFF204060u);
}

TEST_F(frames, reading_errors)
{
    struct error_case {
        std::string keys;
        std::string cause;
    };
    // Most limits are missed narrowly. max=5 offers 6 values for 10 bar frames; break1=3 leaves 3
    // + 1 - 0 = 4 values for 5 frames; break1=50 with break2=52 leaves 52 + 1 - 50 = 3 for 5;
    // break2=8 leaves 9 + 1 - 8 = 2 for 3. A bar of height 10 has frames 0 to 9, so pauseframe=10
    // is the first one out of range.
    const std::vector<error_case> cases = {
        {"method=animation\nvalue=open\nrect=0,0,10,10\nmax=9\n", "Missing or invalid bar_color"},
        {"method=animation\nvalue=open\nrect=0,0,10,10\nbar_color=1,2,3\nbar_direction=4\nmax=9\n",
         "Invalid bar_direction. Use 0, 1, 2, 3 for up, right, left, down"},
        {"method=animation\nvalue=open\nrect=0,0,10,10\nbar_color=1,2,3\nbar_direction=-1\nmax=9\n",
         "Invalid bar_direction. Use 0, 1, 2, 3 for up, right, left, down"},
        {"method=animation\nvalue=open\nrect=0,0,10,10\nbar_color=1,2,3\nbar_div=0\nmax=9\n", "bar_div 0 not allowed"},
        {"method=animation\nvalue=open\nrect=0,0,10,5\nbar_color=1,2,3\noutline_color=0,0,0\noutline_width=6\n",
         "Outline_width exceeds rectangle"},
        {"method=animation\nvalue=open\nrect=0,0,10,10\nbar_color=1,2,3\nmax=9\ndiv=0\n", "Invalid divisor"},
        {"method=animation\nvalue=open\nrect=0,0,10,10\nbar_color=1,2,3\nmin=5\nmax=4\n", "Invalid numer of frames"},
        {"method=animation\nvalue=open\nrect=0,0,10,10\nbar_color=1,2,3\nmax=9\nbreak1=10\n",
         "Invalid value for break1 or break2"},
        {"method=animation\nvalue=open\nrect=0,0,10,10\nbar_color=1,2,3\nmax=9\nbreak1=5\n",
         "Invalid value for frames2"},
        {"method=animation\nvalue=open\nrect=0,0,10,10\nbar_color=1,2,3\nmax=9\nbreak1=4\nbreak2=5\nframes2=1\n",
         "Invalid value for frames3"},
        {"method=animation\nvalue=open\nrect=0,0,10,10\nbar_color=1,2,3\nmax=9\nbreak2=8\nframes=5\nframes2=2\n"
         "break1=3\nframes3=3\n",
         "max+1-break2 must be >= frames3"},
        {"method=animation\nvalue=open\nrect=0,0,10,10\nbar_color=1,2,3\nmax=99\nbreak1=50\nframes=5\nframes2=5\n"
         "break2=52\nframes3=1\n",
         "break2+1-break1 must be >= frames2"},
        {"method=animation\nvalue=open\nrect=0,0,10,10\nbar_color=1,2,3\nmax=5\n", "max+1-min must be >= frames"},
        {"method=animation\nvalue=open\nrect=0,0,10,10\nbar_color=1,2,3\nmax=99\nbreak1=3\nframes2=5\nframes=5\n",
         "break1+1-min must be >= frames"},
        {"method=animation\nvalue=open\nrect=0,0,10,10\nbar_color=1,2,3\nmax=99\nframes=9\n",
         "Number of frames doesn't match bitmap/bar size"},
        {"method=slider\nvalue=open\nrect=0,0,10,10\nbar_color=1,2,3\nmax=9\nupdatetime=0\n", "Invalid updatetime"},
        {"method=slider\nvalue=open\nrect=0,0,10,10\nbar_color=1,2,3\nmax=9\nscale=0\n", "Invalid scale"},
        {"method=slider\nvalue=open\nrect=0,0,10,10\nbar_color=1,2,3\nmax=9\nstepsize=0\n", "Invalid stepsize"},
        {"method=slider\nvalue=open\nrect=0,0,10,10\nbar_color=1,2,3\nmax=99\nbreak1=49\nframes=5\nframes2=5\n"
         "stepsize2=0\n",
         "Invalid stepsize2"},
        {"method=motion\nvalue=open\nrect=0,0,10,10\nbar_color=1,2,3\npause=-1\n", "pause must be >= 0"},
        {"method=motion\nvalue=open\nrect=0,0,10,10\nbar_color=1,2,3\nmin=2\nmax=1\n", "min > max"},
        {"method=motion\nvalue=open\nrect=0,0,10,10\nbar_color=1,2,3\nupdatetime=0\n", "Invalid updatetime"},
        {"method=motion\nvalue=open\nrect=0,0,10,10\nbar_color=1,2,3\npauseframe=10\n", "pauseframe out of range"},
        {"method=motion\nvalue=open\nrect=0,0,10,10\nbar_color=1,2,3\npauseframe=-1\n", "pauseframe out of range"},
    };
    std::string sections;
    // Every case gets its own section, named after its index, in one skin. This relies on a
    // failing section not stopping the ones after it.
    for (size_t i = 0; i < cases.size(); ++i) sections += "[disp_" + std::to_string(i) + "]\n" + cases[i].keys;
    parse(sections);
    // None of the sections may leave an element behind, not even a partly read one.
    EXPECT_TRUE(window->bindings.empty());
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cause("disp_" + std::to_string(i)), cases[i].cause) << i;
}

TEST_F(frames, bars_scale_clamp_and_paint)
{
    parse(bar_section("disp_bar", "animation", 100, 10, "bar_direction=3\nmax=99\nbar_mult=2\nbar_div=3\n") +
          bar_section("disp_up", "animation", 10, 40,
                      "bar_direction=0\nmax=39\nbar_mult=2\noutline_color=0,0,255\noutline_width=2\n"));
    auto& bar = element<skin::disp_animation>(u"disp_bar");
    EXPECT_EQ(bar.total, 100u);
    // The multiplier and divisor act on the frame number: 30 * 2 / 3 = 20 and 99 * 2 / 3 = 66.
    EXPECT_EQ(shown(bar, {30, 99, 0}), (frame_list{20, 66, 0}));
    auto& up = element<skin::disp_animation>(u"disp_up");
    // The bar length can be 40 although the frame numbers of this element end at 39. The second
    // value, 15 * 2 = 30, is the length that is painted below.
    EXPECT_EQ(shown(up, {30, 15}), (frame_list{40, 30}));   // 60 is past the bar: the full bar

    // The horizontal bar grows from the left; the vertical one from the
    // bottom, its outline drawn around it.
    bar.set_value(30);
    // shown() left disp_bar at 0, so it needs the value 30 again before composing. That gives 20
    // columns, x 0 to 19.
    window->compose(window->composition, skin::rect{0, 0, 100, 50}, false);
    const uint32_t* p = window->composition.pixels;
    EXPECT_EQ(p[5 * 100 + 19], 0xFFFF0000u);
    EXPECT_EQ(p[5 * 100 + 20], 0xFF204060u);
    // disp_up: the bar is rows 10..39 of x 0..9; the 2-pixel pen runs
    // centred on its edges, the fill is inset by the pen's width.
    EXPECT_EQ(p[8 * 100 + 5], 0xFFFF0000u);   // disp_bar
    // disp_bar also covers row 9, so blue here shows that the later section is painted on top.
    EXPECT_EQ(p[9 * 100 + 5], 0xFF0000FFu);
    // The pen covers rows 9 and 10 and the fill begins at 10 + 2 = 12, which leaves row 11 to the
    // background.
    EXPECT_EQ(p[11 * 100 + 5], 0xFF204060u);   // inside the pen, outside the inset fill
    EXPECT_EQ(p[12 * 100 + 5], 0xFFFF0000u);
    EXPECT_EQ(p[20 * 100 + 0], 0xFF0000FFu);
    // The same inset applies at the side: the pen takes column 0 and the fill starts at column 2.
    EXPECT_EQ(p[20 * 100 + 2], 0xFFFF0000u);
    EXPECT_EQ(p[39 * 100 + 5], 0xFF0000FFu);
    EXPECT_EQ(p[42 * 100 + 5], 0xFF204060u);

    // Off, nothing paints; on again, the bar is back.
    EXPECT_FALSE(bar.toggle());
    // Row 5 lies above everything disp_up paints, so the pixel depends on disp_bar alone.
    window->compose(window->composition, skin::rect{0, 0, 100, 50}, false);
    EXPECT_EQ(window->composition.pixels[5 * 100 + 5], 0xFF204060u);
    EXPECT_TRUE(bar.toggle());
    window->compose(window->composition, skin::rect{0, 0, 100, 50}, false);
    EXPECT_EQ(window->composition.pixels[5 * 100 + 5], 0xFFFF0000u);
}

TEST_F(frames, slider_steps_once_per_interval)
{
    parse(bar_section("disp_s", "slider", 20, 20, "max=19\nstepsize=2\nupdatetime=1000\n") +
          bar_section("disp_sections", "slider", 20, 20,
                      "max=19\nbreak1=9\nframes=10\nframes2=10\nstepsize=1\nstepsize2=5\nupdatetime=1\n"));
    auto& s = element<skin::disp_slider>(u"disp_s");
    std::vector<uint32_t> seen;
    // The tick is set first because set_value() uses it to decide whether the interval has passed.
    auto at = [&](uint32_t tick, int32_t v) {
        skin::update_tick = tick;
        s.set_value(v);
        seen.push_back(s.current);
    };
    at(1000, 0);   // from below min to 0
    at(2000, 5);
    at(2500, 5);   // within the interval: no move
    // 1000 ms have passed since the move at 2000. The refused call at 2500 did not restart the
    // interval, or this one would be refused too.
    at(3000, 5);
    at(4000, 5);
    at(5000, 5);
    // The last step is cut short: from 4 a step of 2 would reach 6, past the target 5.
    EXPECT_EQ(seen, (frame_list{0, 2, 2, 4, 5, 5}));

    // The step size follows the section the position is in.
    auto& two = element<skin::disp_slider>(u"disp_sections");
    std::vector<int32_t> positions;
    // The ticks are 10 apart with an updatetime of 1, so each call makes exactly one step towards
    // 19.
    for (uint32_t tick = 10; tick < 60; tick += 10) {
        skin::update_tick = tick;
        two.set_value(19);
        positions.push_back(two.last_value);
    }
    EXPECT_EQ(positions, (std::vector<int32_t>{0, 1, 2, 3, 4}));
    for (uint32_t tick = 60; tick < 120; tick += 10) {
        skin::update_tick = tick;
        two.set_value(19);
    }
    // Six calls continue from 4 through 5, 6, 7, 8 and 9 to 14. Position 9 equals break1 and
    // already uses stepsize2, giving 9 + 5.
    EXPECT_EQ(two.last_value, 14);   // up to 9 by one, then by five
}

TEST_F(frames, motion_loops_pauses_and_idles)
{
    parse(bar_section("disp_m", "motion", 5, 5,
                      "bar_direction=3\nmin=0\nmax=10\nidleframe=1\npause=1000\npauseframe=0\nupdatetime=100\n") +
          bar_section("disp_plain", "motion", 3, 3, "bar_direction=3\nmin=0\nmax=10\nupdatetime=100\n"));
    auto& m = element<skin::disp_motion>(u"disp_m");
    // With idleframe=1 the element starts at frame 1 before a value arrives. Frame 0 is kept for
    // the idle state and here also serves as the pause frame.
    EXPECT_EQ(m.current, 1u);
    std::vector<uint32_t> seen;
    for (uint32_t tick : {100u, 200u, 300u, 400u, 500u, 1300u}) {
        skin::update_tick = tick;
        m.set_value(5);
        seen.push_back(m.current);
    }
    // The pause begins when the loop wraps at 400. At 1300 only 900 ms have passed, so frame 0 is
    // still shown.
    EXPECT_EQ(seen, (frame_list{2, 3, 4, 0, 0, 0}));   // the pause frame for 1000 ms
    skin::update_tick = 1400;
    m.set_value(5);
    // At 1400 the full 1000 ms are over. The check asks only that the element has left the pause
    // frame, not which frame follows.
    EXPECT_NE(m.current, 0u);
    skin::update_tick = 1500;
    m.set_value(20);   // out of range: the idle frame
    EXPECT_EQ(m.current, 0u);

    // Without an idle frame the loop restarts at 0 and stands still outside.
    auto& plain = element<skin::disp_motion>(u"disp_plain");
    seen.clear();
    for (uint32_t tick : {100u, 200u, 300u, 400u}) {
        skin::update_tick = tick;
        // -1 is below min. Without that the third frame change would lead to frame 1, so the final
        // 0 proves that the loop stands still.
        plain.set_value(tick == 400 ? -1 : 1);
        seen.push_back(plain.current);
    }
    EXPECT_EQ(seen, (frame_list{1, 2, 0, 0}));
}

TEST_F(frames, step_rescales_the_breaks)
{
    parse(bar_section("disp_a", "animation", 10, 10, "max=100\nbreak1=50\nframes=5\nframes2=5\n") +
          bar_section("disp_flat", "animation", 10, 1, "min=7\nmax=7\n") +
          bar_section("disp_wide", "animation", 10, 10,
                      "min=-2147483648\nmax=2147483647\nbreak1=2147483646\nframes=8\nframes2=2\n"));
    auto& a = element<skin::disp_animation>(u"disp_a");
    a.set_value(100);
    // 100 lies in the second section, 50 to 100: 5 + 50 * 5 / 51 = 9.
    EXPECT_EQ(a.current, 9u);
    a.step(200);
    EXPECT_EQ(a.max, 200);
    // The break keeps its relative place: 50 of 100 becomes 100 of 200. break2 is not set in the
    // skin and follows max.
    EXPECT_EQ(a.break1, 100);
    EXPECT_EQ(a.break2, 200);
    // The old value 100 now equals break1, so it opens the second section and gives frame 5
    // without another set_value().
    EXPECT_EQ(a.current, 5u);   // 100 shown again on the new scale
    a.step(-1);                 // below min: max stays
    EXPECT_EQ(a.max, 200);
    EXPECT_EQ(a.break1, 100);

    // The widest spans rescale without overflow.
    auto& wide = element<skin::disp_animation>(u"disp_wide");
    wide.step(2147483647);
    // The new max equals the old one, so the break must come back unchanged. Multiplying the
    // distances before dividing gives (2^32 - 2) * (2^32 - 1), which is beyond signed 64 bits but
    // still below 2^64.
    EXPECT_EQ(wide.break1, 2147483646);
    EXPECT_EQ(wide.max, 2147483647);

    auto& flat = element<skin::disp_animation>(u"disp_flat");
    flat.step(20);
    // With min and max both 7 the old span is 0 and offers no ratio to scale by, so both breaks
    // move to the new max.
    EXPECT_EQ(flat.break1, 20);
    EXPECT_EQ(flat.break2, 20);
}

}  // namespace frame_test
