// gui_bench.cpp: cost of one frame of a 300 x 100 layered window (its
// picture from a memory context onto the screen with per-pixel alpha)
// against a plain copy of the same pixels, as the ratio frame / copy, on the
// display back end the process chose; the back end's name is the label.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/ratio.h"
#include "platform/gui/display.h"
#include "platform/gui/window_dc.h"
#include "platform/gui/window_system.h"

namespace {

gui::lresult plain_proc(gui::hwnd w, uint32_t m, gui::wparam wp, gui::lparam lp)
{
    return gui::def_window_proc_w(w, m, wp, lp);
}

void bm_layered_frame_vs_copy(benchmark::State& state)
{
    constexpr int32_t cx = 300, cy = 100;
    gui::wnd_class_ex_w cls;
    cls.proc = &plain_proc;
    cls.class_name = u"gui bench";
    const gui::atom atom = gui::register_class_ex_w(&cls);
    const gui::hwnd window = gui::create_window_ex_w(gui::ws_ex_layered, gui::make_int_atom(atom), u"bench",
                                                     gui::ws_popup, 100, 100, cx, cy, nullptr, nullptr, nullptr,
                                                     nullptr);
    gui::show_window(window, gui::sw_showna);
    void* bits = nullptr;
    const gui::hbitmap section = gui::create_dib_section_32(cx, cy, &bits);
    auto* px = static_cast<uint32_t*>(bits);
    for (int32_t i = 0; i < cx * cy; ++i) px[i] = 0xFF000000u | uint32_t(i * 2654435761u >> 8);
    const gui::hdc dc = gui::create_compatible_dc(nullptr);
    gui::select_object(dc, section);
    gui::blend_function blend;
    blend.alpha_format = gui::ac_src_alpha;
    const gui::size area{cx, cy};
    const gui::point origin{};
    std::vector<uint32_t> target(size_t(cx) * cy);
    uint32_t shade = 0;
    bench::ratio(
        state,
        [&] {
            px[0] = 0xFF000000u | ++shade;   // a new picture each frame
            gui::update_layered_window(window, nullptr, nullptr, &area, dc, &origin, 0, &blend, gui::ulw_alpha);
            return gui::display_sync(10000);
        },
        [&] {
            std::memcpy(target.data(), px, target.size() * 4);
            return target[0];
        });
    state.SetLabel(gui::display_backend_name());
    gui::delete_dc(dc);
    gui::delete_object(section);
    gui::destroy_window(window);
    gui::unregister_class_w(gui::make_int_atom(atom), nullptr);
}
BENCHMARK(bm_layered_frame_vs_copy)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
