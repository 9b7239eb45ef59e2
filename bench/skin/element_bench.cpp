// element_bench.cpp: what one new value costs the text element (a six-digit
// number rendered in a system font and in a bitmap font) and the history
// graph (one new point of a 100-point line drawn again, with a thin pen and
// with a line size of a million).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench/skin/bench_bmp.h"
#include "dll/skin/disp_element.h"
#include "dll/skin/skin_window.h"
#include "platform/machine/test_root.h"
#include "platform/win32/path/current_dir.h"

namespace {

// A 24-bit BMP of one colour per cell of width cell_w.
std::string cell_strip(int32_t cells, int32_t cell_w, int32_t height)
{
    const int32_t width = cells * cell_w;
    std::string f = skin_bench::bmp24_header(width, height);
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            f += char(40 + x / cell_w * 20);
            f += char(x % cell_w == 0 ? 0 : 200);   // a dark column between glyphs
            f += char(y * 10);
        }
        f.append(skin_bench::bmp24_row_bytes(width) - uint32_t(width) * 3, '\0');
    }
    return f;
}

struct element_skin {
    machine::test_root root;
    std::unique_ptr<skin::skin_window> window;

    element_skin()
    {
        const std::filesystem::path folder = root.path() / "c" / "skins" / "bench";
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "bg.bmp", std::ios::binary) << cell_strip(1, 300, 100);
        std::ofstream(folder / "digits.bmp", std::ios::binary) << cell_strip(10, 10, 16);
        std::ofstream ini(folder / "skin.ini");
        ini << "[All]\nVersion=tumoskin v1.0\nName=Elements\nBackground=bg.bmp\n"
               "[disp_system]\nmethod=text\nvalue=rx_speed\nrect=0,0,120,20\ndigits=6\nfontname=DejaVu Sans\n"
               "fontsize=14\nfontcolor=255,255,255\nshadow_x=1\nshadow_y=1\nshadow_color=0,0,0\nformat=r\n"
               "[disp_bitmap]\nmethod=text\nvalue=rx_speed\nrect=0,30,120,46\ndigits=6\nframewidth=10\n"
               "frameheight=16\nfontbitmapchars=0123456789\nfontbitmap=digits.bmp\nchar_width=1:6\n"
               "[disp_graph]\nmethod=history\nvalue=rx_speed\nrect=0,50,300,100\nhistorysize=100\nmax=1000\n"
               "line_size=2\nline_color=0,255,0\nmaxsteps=100,1000,10000\nmaxadjusttime=5000\n"
               "[disp_wide]\nmethod=history\nvalue=rx_speed\nrect=0,50,300,100\nhistorysize=100\nmax=1000\n"
               "line_size=1000000\nline_color=0,255,0\nmaxsteps=100,1000,10000\nmaxadjusttime=5000\n";
        ini.close();
        win::set_current_directory_w(u"C:\\skins\\bench");
        window = std::make_unique<skin::skin_window>(u"bench");
        window->error_boxes = false;
        window->create(u"C:\\skins\\bench\\skin.ini");
    }
    skin::disp_element* element(const std::u16string& section)
    {
        for (auto& b : window->bindings)
            if (b.section == section) return b.element.get();
        return nullptr;
    }
};

// us_per_value: one new six-digit value formatted and rendered.
void text_value(benchmark::State& state, const std::u16string& section)
{
    element_skin s;
    skin::disp_element* e = s.element(section);
    if (!e) {
        state.SkipWithError("the text element did not load");
        return;
    }
    int32_t value = 100000;
    uint64_t renders = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        e->set_value(value);
        value = value == 999999 ? 100000 : value + 1;
        ++renders;
    }
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    state.counters["us_per_value"] = renders ? us / double(renders) : 0;
}

void text_system_font(benchmark::State& state) { text_value(state, u"disp_system"); }
void text_bitmap_font(benchmark::State& state) { text_value(state, u"disp_bitmap"); }
BENCHMARK(text_system_font)->Unit(benchmark::kMicrosecond);
BENCHMARK(text_bitmap_font)->Unit(benchmark::kMicrosecond);

// us_per_point: one value that makes a new point (every update tick is a
// new millisecond), the 100-point line drawn again.
void graph_point(benchmark::State& state, const std::u16string& section)
{
    element_skin s;
    skin::disp_element* e = s.element(section);
    if (!e) {
        state.SkipWithError("the graph did not load");
        return;
    }
    uint32_t tick = 1;
    int32_t value = 0;
    uint64_t points = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        skin::update_tick = tick++;
        e->set_value(value);
        value = (value + 37) % 1200;
        ++points;
    }
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    state.counters["us_per_point"] = points ? us / double(points) : 0;
}
void graph_line(benchmark::State& state) { graph_point(state, u"disp_graph"); }
// A line size of a million: the pen drawn is no wider than the rect needs.
void graph_wide_line(benchmark::State& state) { graph_point(state, u"disp_wide"); }
BENCHMARK(graph_line)->Unit(benchmark::kMicrosecond);
BENCHMARK(graph_wide_line)->Unit(benchmark::kMicrosecond);

}  // namespace
