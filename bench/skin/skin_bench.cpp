// skin_bench.cpp: loading a skin of 20 elements that each take a 64 x 16
// strip of four frames through the bitmap cache (cold: every load reads and
// prepares the strip; cached: another window holds it); one frame of a
// live 20-element skin (a value pass, composition and paint); and blending
// a 300 x 100 area of a canvas with partial alpha beside copying it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench/ratio.h"
#include "bench/skin/bench_bmp.h"
#include "dll/skin/bitmap_cache.h"
#include "dll/skin/skin_error.h"
#include "dll/skin/skin_window.h"
#include "dll/web/status_record.h"
#include "platform/machine/test_root.h"
#include "platform/win32/path/current_dir.h"

namespace {

// A strip element as the frame kinds will use one: the bitmap from the
// cache, turned into a column of cropped frames once.
class strip_element : public skin::disp_element {
public:
    ~strip_element() override { skin::bitmap_cache::release(strip); }
    void read_params(skin::skin_section& reader) override
    {
        disp_element::read_params(reader);
        reader.get_rect(u"rect", r, true);
        if (!skin::bitmap_cache::load(strip, reader.get_string(u"bitmap"), params, reader.transparent_color, false))
            throw skin::skin_error(&reader, u"Unable to load bitmap");
        strip->strip_to_column(r.height(), 4);
        strip->crop_frames(4, r.width(), r.height());
    }
    void paint(skin::canvas&, const skin::rect&) override {}
    bool toggle() override { return on = !on; }

private:
    skin::canvas* strip = nullptr;
};

class strip_helper : public skin::tu_skin_helper {
public:
    strip_helper() : tu_skin_helper(nullptr) {}
    std::unique_ptr<skin::disp_element> make_element(std::u16string_view, skin::skin_window&) override
    {
        return std::make_unique<strip_element>();
    }
};

std::string bmp24(int32_t width, int32_t height, uint32_t seed)
{
    std::string f = skin_bench::bmp24_header(width, height);
    const uint32_t size = skin_bench::bmp24_row_bytes(width) * uint32_t(height);
    for (uint32_t i = 0; i < size; ++i) f += char((i * 7 + seed) % 251);
    return f;
}

struct skin_files {
    machine::test_root root;
    skin_files()
    {
        const std::filesystem::path folder = root.path() / "c" / "skins" / "bench";
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "bg.bmp", std::ios::binary) << bmp24(300, 100, 1);
        std::ofstream(folder / "strip.bmp", std::ios::binary) << bmp24(64, 16, 2);
        std::ofstream ini(folder / "skin.ini");
        ini << "[All]\nVersion=tumoskin v1.0\nName=Bench\nBackground=bg.bmp\nTransparentColor=0,0,0\n";
        for (int i = 0; i < 20; ++i)
            ini << "[disp" << i << "]\nvalue=rx_speed\nmethod=animation\nbitmap=strip.bmp\nrect=" << (i % 10) * 20
                << "," << (i / 10) * 20 << "," << (i % 10) * 20 + 16 << "," << (i / 10) * 20 + 16 << "\n";
        // The same elements as the library's strip and bar animations.
        std::ofstream live(folder / "live.ini");
        live << "[All]\nVersion=tumoskin v1.0\nName=Live\nBackground=bg.bmp\nTransparentColor=0,0,0\n";
        for (int i = 0; i < 20; ++i) {
            live << "[disp" << i << "]\nvalue=rx_speed\nmethod=animation\nrect=" << (i % 10) * 20 << ","
                 << (i / 10) * 20 << "," << (i % 10) * 20 + 16 << "," << (i / 10) * 20 + 16 << "\n";
            if (i % 2 == 0)
                live << "bitmap=strip.bmp\nframes=4\nmax=3\n";
            else
                live << "bar_color=200,100,50\nbar_direction=3\nframes=16\nmax=15\n";
        }
        win::set_current_directory_w(u"C:\\skins\\bench");
    }
    std::unique_ptr<skin::skin_window> load()
    {
        auto w = std::make_unique<skin::skin_window>(u"bench", std::make_unique<strip_helper>());
        w->error_boxes = false;
        w->create(u"C:\\skins\\bench\\skin.ini");
        return w;
    }
};

void load_skin(benchmark::State& state, bool cached)
{
    skin_files files;
    std::unique_ptr<skin::skin_window> holder = cached ? files.load() : nullptr;
    size_t elements = 0;
    for (auto _ : state) {
        std::unique_ptr<skin::skin_window> w = files.load();
        elements = w->bindings.size();
    }
    state.counters["elements"] = double(elements);
    state.counters["cache_entries"] = double(skin::bitmap_cache::entries().size());
}

void skin_load_cold(benchmark::State& state) { load_skin(state, false); }
void skin_load_cached(benchmark::State& state) { load_skin(state, true); }
BENCHMARK(skin_load_cold)->Unit(benchmark::kMillisecond);
BENCHMARK(skin_load_cached)->Unit(benchmark::kMillisecond);

// us_per_frame: one value pass, composition of the whole window and the
// paint of a remote skin (the picture handed to the host), as the tray's
// 40 ms refresh and the web status server's skins do it.
void skin_frame(benchmark::State& state)
{
    skin_files files;
    auto w = std::make_unique<skin::skin_window>(u"bench");
    w->error_boxes = false;
    w->remote = true;
    w->create(u"C:\\skins\\bench\\live.ini");
    web::stat_info record{};
    w->status = &record;
    int32_t value = 0;
    const auto start = std::chrono::steady_clock::now();
    uint64_t frames = 0;
    for (auto _ : state) {
        record.rx_speed = value++ % 16;
        w->refresh_values();
        cl::mutex_auto guard(&w->throttle.lock);
        w->paint();
        ++frames;
    }
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    state.counters["us_per_frame"] = frames ? us / double(frames) : 0;
    state.counters["elements"] = double(w->bindings.size());
}
BENCHMARK(skin_frame)->Unit(benchmark::kMicrosecond);

// ours_ns and theirs_ns per call of the whole area, blend_ns_per_pixel
// and copy_ns_per_pixel per pixel.
void blend_300x100(benchmark::State& state)
{
    skin::canvas target, source;
    target.alloc(300, 100);
    source.alloc(300, 100);
    for (size_t i = 0; i < source.pixel_count(); ++i) {
        const uint32_t a = uint32_t(i * 13 % 256);
        source.pixels[i] = a << 24 | (a / 2) << 16 | (a / 3) << 8 | (a / 4);
        target.pixels[i] = 0xFF204060u;
    }
    source.has_alpha = true;
    bench::ratio(
        state, [&] { target.blend(0, 0, 300, 100, source, 0, 300, 200); },
        [&] { std::memcpy(target.pixels, source.pixels, source.pixel_count() * 4); });
    state.counters["blend_ns_per_pixel"] = state.counters["ours_ns"].value / 30000;
    state.counters["copy_ns_per_pixel"] = state.counters["theirs_ns"].value / 30000;
}
BENCHMARK(blend_300x100);

}  // namespace

BENCHMARK_MAIN();
