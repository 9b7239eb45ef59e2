// bitmap_test.cpp: skin bitmaps from BMP, TGA and PNG files with their
// faults (rows past the file, broken TGA headers, RLE past the data), the
// preparation of their pixels, colour transforms, strips and frame boxes,
// the bitmap cache, the blends and the background.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "common/ini/ini_file.h"
#include "dll/skin/background.h"
#include "dll/skin/bitmap_cache.h"
#include "dll/skin/bitmap_file.h"
#include "dll/skin/skin_error.h"
#include "dll/skin/tests/skin_fixture.h"
#include "platform/nt/clock.h"

namespace {

using namespace skin_test;
using skin::canvas;

class bitmaps : public skin_fixture {
protected:
    bool load(canvas& c, const std::string& name, uint32_t transparent = skin::no_transparent_color,
              const skin::draw_params& p = {}, bool boxes = false)
    {
        return skin::load_gdiplus_bitmap(c, wide(name), p, transparent, boxes);
    }
    std::vector<uint32_t> pixels(const canvas& c) { return std::vector<uint32_t>(c.pixels, c.pixels + c.pixel_count()); }
};

TEST_F(bitmaps, bmp_24_is_opaque_but_for_the_transparent_colour)
{
    picture p = solid(3, 2, 0xFF102030);
    p.at(1, 0) = 0xFFFF00FF;
    p.at(2, 1) = 0xFF0000FF;
    write("a.bmp", bmp24(p));
    canvas c;
    ASSERT_TRUE(load(c, "a.bmp", 0xFF00FF));
    EXPECT_EQ(c.width, 3);
    EXPECT_EQ(c.height, 2);
    EXPECT_FALSE(c.has_alpha);
    EXPECT_EQ(pixels(c), (std::vector<uint32_t>{0xFF102030, 0, 0xFF102030, 0xFF102030, 0xFF102030, 0xFF0000FF}));
    // A top-down file reads the same; without a transparent colour nothing is cut.
    write("b.bmp", bmp24(p, true));
    canvas d;
    ASSERT_TRUE(load(d, "b.bmp"));
    EXPECT_EQ(d.pixels[1], 0xFFFF00FFu);
    EXPECT_EQ(d.pixels[5], 0xFF0000FFu);
}

TEST_F(bitmaps, bmp_rows_must_fit_the_file_with_their_padding)
{
    // 3 pixels of 3 bytes make rows of 12 bytes: 54 + 24 bytes in all. The
    // file cut by one byte passes a check that leaves the padding out.
    const std::string file = bmp24(solid(3, 2, 0xFF112233));
    write("cut.bmp", file.substr(0, file.size() - 1));
    canvas c;
    EXPECT_FALSE(load(c, "cut.bmp"));
    EXPECT_NE(trace.find("Bitmap header invalid [cut.bmp] (54 24 2 3 77 0 24)\n"), std::string::npos) << trace;
    write("whole.bmp", file);
    EXPECT_TRUE(load(c, "whole.bmp"));
    // Other compressions, and sizes no picture has, are refused the same way.
    std::string rle = file;
    rle[30] = 1;
    write("rle.bmp", rle);
    EXPECT_FALSE(load(c, "rle.bmp"));
    std::string huge = file;
    huge[19] = '\x7F';   // width 32515
    write("huge.bmp", huge);
    EXPECT_FALSE(load(c, "huge.bmp"));
    write("empty.bmp", "");
    EXPECT_FALSE(load(c, "empty.bmp"));
    EXPECT_NE(trace.find("Unable to load bitmap [empty.bmp]\n"), std::string::npos);
}

TEST_F(bitmaps, bmp_32_keeps_alpha_and_is_premultiplied)
{
    picture p = solid(2, 1, 0xFF204060);
    p.at(1, 0) = 0x80FF8040;
    for (bool fields : {false, true}) {
        write("a.bmp", bmp32(p, fields));
        canvas c;
        ASSERT_TRUE(load(c, "a.bmp"));
        EXPECT_TRUE(c.has_alpha);
        EXPECT_EQ(pixels(c), (std::vector<uint32_t>{0xFF204060, 0x807F4020})) << fields;
    }
    // No partial alpha: opaque, and alpha 0 pixels stay transparent.
    p.at(1, 0) = 0x00FF8040;
    write("b.bmp", bmp32(p, false));
    canvas c;
    ASSERT_TRUE(load(c, "b.bmp"));
    EXPECT_FALSE(c.has_alpha);
    EXPECT_EQ(pixels(c), (std::vector<uint32_t>{0xFF204060, 0}));
}

TEST_F(bitmaps, low_depth_bmp_through_load_image)
{
    // An 8-bit file: palette of two colours, 2 x 2, bottom-up.
    std::string f = "BM";
    auto put32 = [&](uint32_t v) { f.append(reinterpret_cast<const char*>(&v), 4); };
    auto put16 = [&](uint16_t v) { f.append(reinterpret_cast<const char*>(&v), 2); };
    put32(14 + 40 + 8 + 8);
    put32(0);
    put32(14 + 40 + 8);
    put32(40);
    put32(2);
    put32(2);
    put16(1);
    put16(8);
    for (int i = 0; i < 6; ++i) put32(i == 4 ? 2 : 0);
    put32(0x00FF0000);
    put32(0x000000FF);
    f += std::string("\x00\x01\x00\x00\x01\x01\x00\x00", 8);
    write("low.bmp", f);
    canvas c;
    ASSERT_TRUE(load(c, "low.bmp", 0xFF));
    EXPECT_FALSE(c.has_alpha);
    EXPECT_EQ(pixels(c), (std::vector<uint32_t>{0, 0, 0xFFFF0000, 0}));
}

// A low-depth BMP whose rows are not in the file (a header alone) made a
// picture of zeros as large as the header claimed, 4096 x 4096 from a file
// of about a kilobyte: refused at once, before any reader builds it.
TEST_F(bitmaps, low_depth_bmp_without_its_rows_is_refused_at_once)
{
    for (uint16_t bits : {uint16_t(1), uint16_t(4), uint16_t(8), uint16_t(16)}) {
        std::string f = "BM";
        auto put32 = [&](uint32_t v) { f.append(reinterpret_cast<const char*>(&v), 4); };
        auto put16 = [&](uint16_t v) { f.append(reinterpret_cast<const char*>(&v), 2); };
        const uint32_t palette = bits <= 8 ? 4u << bits : 0;
        put32(14 + 40 + palette);
        put32(0);
        put32(14 + 40 + palette);
        put32(40);
        put32(4096);
        put32(4096);
        put16(1);
        put16(bits);
        for (int i = 0; i < 6; ++i) put32(0);
        f.append(palette, '\0');
        write("header.bmp", f);
        trace.clear();
        canvas c;
        EXPECT_FALSE(load(c, "header.bmp")) << bits;
        EXPECT_NE(trace.find("Bitmap header invalid [header.bmp]"), std::string::npos) << trace;
        EXPECT_EQ(trace.find("loadimage"), std::string::npos) << trace;
        EXPECT_EQ(c.pixels, nullptr);
    }
}

TEST_F(bitmaps, low_depth_bmp_that_does_not_load_is_tried_three_times)
{
    // 2 bits per pixel: no reader takes it. The pauses between the attempts
    // pass on the fake clock.
    std::string f = bmp24(solid(2, 2, 0xFF000000));
    f[28] = 2;
    write("two.bmp", f);
    nt::fake_clock clock;
    std::atomic<bool> done{false};
    std::thread pump([&] {
        while (!done) {
            clock.advance_ms(50);
            std::this_thread::yield();
        }
    });
    canvas c;
    const bool loaded = load(c, "two.bmp");
    done = true;
    pump.join();
    EXPECT_FALSE(loaded);
    size_t attempts = 0;
    for (size_t at = trace.find("loadimage two.bmp failed, error=13\n"); at != std::string::npos;
         at = trace.find("loadimage two.bmp failed", at + 1))
        ++attempts;
    EXPECT_EQ(attempts, 3u) << trace;
    EXPECT_NE(trace.find("Unable to load win bitmap [two.bmp]\n"), std::string::npos);
}

TEST_F(bitmaps, tga_formats_and_their_errors)
{
    picture p = solid(2, 2, 0xFF102030);
    p.at(0, 0) = 0x40FFFFFF;
    for (uint32_t depth : {16u, 24u, 32u})
        for (bool top_down : {false, true}) {
            // The size check counts 4 bytes a pixel whatever the depth.
            write("a.tga", tga(p, depth, top_down) + std::string(4 * (4 - depth / 8), '\0'));
            canvas c;
            ASSERT_TRUE(load(c, "a.tga")) << depth;
            EXPECT_EQ(c.has_alpha, depth == 32);
            const uint32_t first = depth == 32 ? 0x403F3F3F : depth == 16 ? 0xFFF8F8F8 : 0xFFFFFFFF;
            const uint32_t other = depth == 16 ? 0xFF102030 : 0xFF102030;
            EXPECT_EQ(pixels(c), (std::vector<uint32_t>{first, other, other, other})) << depth << top_down;
        }

    // Broken headers: a box only where error boxes are on, a trace line always.
    struct row { int at; char value; const char* cause; const char* line; };
    const row rows[] = {
        {1, 1, "Unsupported TGA format: ColorMapType must be 0", "TGA format error [bad.tga] 1 2 24\n"},
        {16, 8, "Unsupported TGA format: Pixeldepth must be 16, 24 or 32", "TGA format error [bad.tga] 0 2 8\n"},
        {2, 3, "Unsupported TGA format: ImageType must be 2 or 10 (RLE)", "TGA format error [bad.tga] 0 3 24\n"},
    };
    for (const row& r : rows) {
        std::string file = tga(p, 24);
        file[size_t(r.at)] = r.value;
        write("bad.tga", file);
        canvas c;
        trace.clear();
        EXPECT_FALSE(load(c, "bad.tga", skin::no_transparent_color, {}, false));
        EXPECT_EQ(message_boxes().find(r.cause), std::string::npos);
        EXPECT_NE(trace.find(r.line), std::string::npos) << trace;
        EXPECT_FALSE(load(c, "bad.tga", skin::no_transparent_color, {}, true));
        EXPECT_NE(message_boxes().find(r.cause), std::string::npos) << message_boxes();
        EXPECT_NE(message_boxes().find("bad.tga"), std::string::npos);
    }

    // Uncompressed 10 x 10: 4 bytes a pixel whatever the depth, so 418
    // bytes and the ID are needed.
    const std::string ten = tga(solid(10, 10, 0xFF000000), 24, false, "abc");
    std::string file = ten + std::string(418 + 3 - ten.size(), '\0');
    write("ten.tga", file.substr(0, file.size() - 1));
    canvas c;
    trace.clear();
    EXPECT_FALSE(load(c, "ten.tga"));
    EXPECT_NE(trace.find("TGA size error [ten.tga] 21 10 10 420\n"), std::string::npos) << trace;
    write("ten.tga", file);
    EXPECT_TRUE(load(c, "ten.tga"));
    // 0 x 0 and sizes above the limits are size errors as well.
    write("none.tga", tga(solid(0, 0, 0), 24));
    EXPECT_FALSE(load(c, "none.tga"));
}

TEST_F(bitmaps, tga_rle_packets_stop_at_the_picture_and_the_file)
{
    // Type 10, 24 bits, 3 x 2 top-down: a run of 2, three raw pixels, then
    // a run of 100 that the picture cuts to 1.
    std::string f = std::string("\0\0\x0a", 3) + std::string(9, '\0') + std::string("\x03\0\x02\0\x18\x20", 6);
    f += std::string("\x81\x01\x02\x03", 4);
    f += std::string("\x02\x10\x10\x10\x20\x20\x20\x30\x30\x30", 10);
    f += std::string("\xE3\x05\x06\x07", 4);
    write("rle.tga", f);
    canvas c;
    ASSERT_TRUE(load(c, "rle.tga"));
    EXPECT_EQ(pixels(c), (std::vector<uint32_t>{0xFF030201, 0xFF030201, 0xFF101010, 0xFF202020, 0xFF303030,
                                                 0xFF070605}));
    // Cut inside the raw packet: what came before stays, the rest is empty.
    write("cut.tga", f.substr(0, 18 + 4 + 5));
    ASSERT_TRUE(load(c, "cut.tga"));
    EXPECT_EQ(pixels(c), (std::vector<uint32_t>{0xFF030201, 0xFF030201, 0xFF101010, 0, 0, 0}));
}

TEST_F(bitmaps, other_pictures_through_the_image_decoder)
{
    picture p = solid(2, 1, 0xFF00FF00);
    p.at(1, 0) = 0x80FF0000;
    write("a.png", png(p));
    canvas c;
    ASSERT_TRUE(load(c, "a.PNG"));
    EXPECT_TRUE(c.has_alpha);
    EXPECT_EQ(pixels(c), (std::vector<uint32_t>{0xFF00FF00, 0x807F0000}));
    write("b.gif", "GIF89a");
    EXPECT_FALSE(load(c, "b.gif"));
    EXPECT_NE(trace.find("Unable to load gdi+ bitmap [b.gif]\n"), std::string::npos);
    EXPECT_FALSE(load(c, "missing.png"));
}

TEST_F(bitmaps, transforms_follow_the_integer_formulas)
{
    auto t = [](std::initializer_list<int32_t> v) {
        skin::color_transform x;
        std::copy(v.begin(), v.end(), x.v);
        return x;
    };
    // Every hue into 120..240 behind a rule that turns reds and yellows
    // grey; and blues spread over every hue.
    const skin::transform_list first{t({0, 50, 50, 60, 255, 255, 180, 0, 0, 180, 0, 128}),
                                     t({0, 0, 0, 360, 255, 255, 120, 0, 0, 240, 255, 255})};
    const skin::transform_list second{t({200, 0, 0, 300, 255, 255, 0, 0, 0, 359, 255, 255})};
    struct row { uint32_t in, first, second; };
    const row rows[] = {
        {0xFFFF0000, 0xFF808080, 0xFFFF0000}, {0xFF00FF00, 0xFF00FFAD, 0xFF00FF00},
        {0xFF0000FF, 0xFF00A9FF, 0xFF00FF60}, {0x80FFFF00, 0x80808080, 0x80FFFF00},
        {0xFF808080, 0xFF808080, 0xFF808080}, {0xFF102030, 0xFF102B30, 0xFF302310},
        {0xFF3050F0, 0xFF30B9F0, 0xFF5AF030}, {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
        {0xFF000000, 0xFF000000, 0xFF000000}, {0xFFFF0080, 0xFF0027FF, 0xFFFF0080},
    };
    canvas c;
    ASSERT_TRUE(c.alloc(int32_t(std::size(rows)), 1));
    for (size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(skin::transform_pixel(rows[i].in, first), rows[i].first) << std::hex << rows[i].in;
        EXPECT_EQ(skin::transform_pixel(rows[i].in, second), rows[i].second) << std::hex << rows[i].in;
        c.pixels[i] = rows[i].in;
    }
    c.pixels[0] = 0x00FF0000;   // transparent pixels are left alone
    c.apply_transforms(first);
    EXPECT_EQ(c.pixels[0], 0x00FF0000u);
    EXPECT_EQ(c.pixels[1], 0xFF00FFADu);

    // A loaded bitmap is transformed before it is premultiplied.
    write("t.bmp", bmp24(solid(1, 1, 0xFF0000FF)));
    skin::draw_params params;
    params.transforms = second;
    params.alpha = 7;   // alpha is applied when drawing, not when loading
    canvas d;
    ASSERT_TRUE(load(d, "t.bmp", skin::no_transparent_color, params));
    EXPECT_EQ(d.pixels[0], 0xFF00FF60u);
}

TEST_F(bitmaps, strips_become_columns_once_and_frames_are_cropped)
{
    // Four 16 x 16 frames side by side, each marked at (j, j + 1).
    canvas c;
    ASSERT_TRUE(c.alloc(64, 16));
    for (int j = 0; j < 4; ++j) c.pixels[size_t(j + 1) * 64 + size_t(j) * 16 + size_t(j)] = 0xFF000000u + uint32_t(j);
    c.strip_to_column(16, 4);
    ASSERT_EQ(c.width, 16);
    ASSERT_EQ(c.height, 64);
    for (int j = 0; j < 4; ++j) EXPECT_EQ(c.pixels[size_t(j * 16 + j + 1) * 16 + size_t(j)], 0xFF000000u + uint32_t(j));
    const std::vector<uint32_t> column(c.pixels, c.pixels + c.pixel_count());
    c.strip_to_column(16, 4);   // a second element with the same rect
    EXPECT_EQ(c.width, 16);
    EXPECT_EQ(std::vector<uint32_t>(c.pixels, c.pixels + c.pixel_count()), column);

    // Frame 1 gets pixels at (3, 2) and (5, 4); frame 3 stays empty.
    c.pixels[16 * 16 + 2 * 16 + 3] = 0xFF111111;
    c.pixels[16 * 16 + 4 * 16 + 5] = 0xFF222222;
    c.crop_frames(4, 16, 16);
    ASSERT_EQ(c.frame_boxes.size(), 4u);
    EXPECT_EQ(c.frame_boxes[0], (skin::frame_box{1, 1, 0, 1}));
    EXPECT_EQ(c.frame_boxes[1], (skin::frame_box{5, 3, 1, 2}));   // (1, 2) .. (5, 4), the frame's own mark at (1, 2)
    EXPECT_EQ(c.frame_boxes[3], (skin::frame_box{1, 1, 3, 4}));
    const uint32_t* f1 = c.pixels + 256;
    EXPECT_EQ(f1[0], 0xFF000001u);   // packed rows of 5 pixels from (1, 2)
    EXPECT_EQ(f1[2], 0xFF111111u);
    EXPECT_EQ(f1[2 * 5 + 4], 0xFF222222u);
    c.crop_frames(4, 16, 16);   // once only
    EXPECT_EQ(c.frame_boxes[1], (skin::frame_box{5, 3, 1, 2}));
}

TEST_F(bitmaps, cache_shares_by_path_and_transforms)
{
    write("s.bmp", bmp24(solid(4, 4, 0xFF00FF00)));
    skin::draw_params plain, tinted;
    tinted.transforms.push_back(skin::color_transform{{0, 0, 0, 360, 255, 255, 0, 0, 0, 60, 255, 255}});
    const size_t before = skin::bitmap_cache::entries().size();
    canvas *a = nullptr, *b = nullptr, *t = nullptr, *missing = nullptr;
    ASSERT_TRUE(skin::bitmap_cache::load(a, u"s.bmp", plain, skin::no_transparent_color, false));
    ASSERT_TRUE(skin::bitmap_cache::load(b, u"C:\\SKINS\\test\\.\\S.bmp", plain, skin::no_transparent_color, false));
    EXPECT_EQ(a, b);
    ASSERT_TRUE(skin::bitmap_cache::load(t, u"s.bmp", tinted, skin::no_transparent_color, false));
    EXPECT_NE(a, t);
    EXPECT_FALSE(skin::bitmap_cache::load(missing, u"none.bmp", plain, skin::no_transparent_color, false));
    EXPECT_EQ(missing, nullptr);
    auto entries = skin::bitmap_cache::entries();
    ASSERT_EQ(entries.size(), before + 2);
    EXPECT_EQ(entries[before].use_count, 2);
    EXPECT_EQ(entries[before].path, u"c:\\skins\\test\\s.bmp");
    EXPECT_EQ(entries[before + 1].use_count, 1);
    EXPECT_EQ(entries[before + 1].transforms, 1u);
    skin::bitmap_cache::release(a);
    EXPECT_EQ(skin::bitmap_cache::entries()[before].use_count, 1);
    skin::bitmap_cache::release(b);
    skin::bitmap_cache::release(t);
    EXPECT_EQ(skin::bitmap_cache::entries().size(), before);
}

TEST(canvas_draw, blends_copies_and_force_blit)
{
    canvas d, s;
    ASSERT_TRUE(d.alloc(4, 1));
    ASSERT_TRUE(s.alloc(4, 1));
    std::fill_n(d.pixels, 4, 0xFFFFFFFFu);
    s.pixels[0] = 0x80402010;   // premultiplied alpha 128
    s.pixels[1] = 0x01000000;
    s.pixels[2] = 0xFF0000FF;
    s.has_alpha = true;
    skin::draw_params p;
    d.draw(0, 0, 4, 1, s, 0, 4, p);
    EXPECT_EQ(d.pixels[0], 0xFEBE9E8Eu);   // c + (255 × 127) >> 8 = c + 126
    EXPECT_EQ(d.pixels[2], 0xFF0000FFu);
    EXPECT_EQ(d.pixels[3], 0xFFFFFFFFu);   // a transparent source leaves it

    // force_blit: alpha 1 makes a hole, alpha 0 leaves the pixel.
    std::fill_n(d.pixels, 4, 0xFFFFFFFFu);
    p.force_blit = true;
    d.draw(0, 0, 4, 1, s, 0, 4, p);
    EXPECT_EQ(d.pixels[0], 0x80402010u);
    EXPECT_EQ(d.pixels[1], 0u);
    EXPECT_EQ(d.pixels[3], 0xFFFFFFFFu);
    p.alpha = 128;
    d.draw(0, 0, 4, 1, s, 0, 4, p);
    EXPECT_EQ(d.pixels[0], 0x40201008u);
    EXPECT_EQ(d.pixels[2], 0x7F00007Fu);

    // Element alpha scales the source; alpha 0 draws nothing; an opaque
    // source at full alpha is copied where it is not transparent.
    std::fill_n(d.pixels, 4, 0xFF000000u);
    p.force_blit = false;
    p.alpha = 0;
    d.draw(0, 0, 4, 1, s, 0, 4, p);
    EXPECT_EQ(d.pixels[2], 0xFF000000u);
    p.alpha = 200;
    p.percent = 50;   // effective alpha 100
    EXPECT_EQ(p.effective_alpha(), 100);
    d.draw(0, 0, 4, 1, s, 0, 4, p);
    EXPECT_EQ(d.pixels[2], 0xFE000063u);   // 255 × 100 >> 8 = 99 over opaque black
    s.has_alpha = false;
    p = {};
    d.draw(0, 0, 4, 1, s, 0, 4, p);
    EXPECT_EQ(d.pixels[0], 0x80402010u);
    EXPECT_EQ(d.pixels[3], 0xFF000000u);

    // Clipping moves the source start; areas outside a canvas draw nothing.
    std::fill_n(d.pixels, 4, 0u);
    d.draw_clipped(-1, 0, 4, 1, s, 0, 4, p, skin::rect{0, 0, 2, 1});
    EXPECT_EQ(d.pixels[0], 0x01000000u);
    EXPECT_EQ(d.pixels[1], 0xFF0000FFu);
    EXPECT_EQ(d.pixels[2], 0u);
    d.copy_rect(2, 0, 4, 1, s, 0, 4);
    d.blend(0, 0, 2, 1, s, 3, 4, 255);
    EXPECT_EQ(d.pixels[2], 0u);
}

TEST(canvas_resources, section_dc_and_graphics)
{
    const uint32_t objects = gui::gdi_object_count(), dcs = gui::dc_count();
    {
        canvas c;
        ASSERT_TRUE(c.create_dib(8, 4));
        EXPECT_TRUE(c.pixels_not_owned);
        ASSERT_TRUE(c.attach_dc());
        ASSERT_NE(c.graphics, nullptr);
        EXPECT_EQ(c.graphics->smoothing_mode(), gui::smoothing_mode_antialias);
        EXPECT_EQ(c.graphics->text_rendering_hint(), gui::text_rendering_hint_antialias);
        c.frame_boxes.push_back({});
        c.release();
        EXPECT_TRUE(c.frame_boxes.empty());
        EXPECT_EQ(c.pixels, nullptr);
        ASSERT_TRUE(c.create_dib(2, 2));
        ASSERT_TRUE(c.attach_dc());
    }
    EXPECT_EQ(gui::gdi_object_count(), objects);
    EXPECT_EQ(gui::dc_count(), dcs);
}

TEST(canvas_regions, runs_of_visible_pixels)
{
    // Rows of 5 pixels, the area 4 wide: runs (1..2, 0), (0, 1) and (3, 1).
    const uint32_t px[] = {0, 0xFF000000, 0x01000000, 0, 0xFF000000,
                           0x80000000, 0, 0, 0xFF000000, 0};
    const uint32_t before = gui::region_count();
    const gui::hrgn r = skin::build_area_regions(px, 5, 4, 2);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(gui::region_rects(r),
              (std::vector<gui::region_rect>{{1, 0, 3, 1}, {0, 1, 1, 2}, {3, 1, 4, 2}}));
    EXPECT_FALSE(gui::pt_in_region(r, 4, 0));
    EXPECT_TRUE(gui::delete_object(r));
    const uint32_t none[] = {0, 0};
    EXPECT_EQ(skin::build_area_regions(none, 2, 2, 1), nullptr);
    EXPECT_EQ(gui::region_count(), before);
}

class background : public bitmaps {
protected:
    void skin(const std::string& text)
    {
        write("skin.ini", text);
        ini.set_file(u"C:\\skins\\test\\skin.ini", false);
        reader.ini = &ini;
        reader.file = u"C:\\skins\\test\\skin.ini";
    }
    std::string build(canvas& c, const skin::draw_params& p = {})
    {
        try {
            skin::load_background(c, p, reader, false);
        } catch (const skin::skin_error& e) {
            return narrow(e.message());
        }
        return "";
    }
    cl::ini_file ini;
    skin::skin_section reader;
};

TEST_F(background, layers_mask_and_alpha)
{
    write("bg.bmp", bmp24(solid(4, 2, 0xFF808080)));
    picture layer = solid(2, 2, 0x80FF0000);
    write("layer.png", png(layer));
    write("wide.bmp", bmp24(solid(6, 1, 0xFF0000FF)));
    picture mask = solid(4, 2, 0xFFFFFFFF);
    mask.at(0, 0) = 0xFF000000;
    mask.at(1, 0) = 0xFF008000;
    write("mask.bmp", bmp24(mask));
    skin("[All]\nBackground=bg.bmp\nBackground2=layer.png\nBackground3= wide.bmp \nBackground_mask=mask.bmp\n"
         "background_alpha_val=128\n");
    canvas c;
    ASSERT_EQ(build(c), "");
    ASSERT_EQ(c.width, 4);
    EXPECT_TRUE(c.has_alpha);
    // (0,0) masked away; (1,0) masked to 128 then halved; the layer blended
    // at (1..2, 0..1) and the wide layer cut to (0..3, 0) at row 0 ((2 - 1) / 2 = 0).
    EXPECT_EQ(c.pixels[0], 0u);
    EXPECT_EQ(c.pixels[1] >> 24, 64u);
    EXPECT_EQ(c.pixels[3], 0x8000007Fu);   // blue, opaque, halved
    EXPECT_EQ(c.pixels[4], 0x80404040u);   // grey, halved
    EXPECT_EQ(c.pixels[5], 0x7F5E1F1Fu);   // the layer over grey (0xFEBE3F3F), halved

    // Each step's failure, and the alpha range.
    struct row { std::string ini, message; };
    const row rows[] = {
        {"[All]\n", "Cause: Missing background bitmap"},
        {"[All]\nBackground=none.bmp\n", "Cause: Unable to load background bitmap"},
        {"[All]\nBackground=bg.bmp\nBackground2=none.bmp\n", "Cause: Unable to load background bitmap2"},
        {"[All]\nBackground=bg.bmp\nBackground_mask=none.bmp\n", "Cause: Unable to load background mask bitmap"},
        {"[All]\nBackground=bg.bmp\nBackground_mask=wide.bmp\n", "Cause: bitmap <-> mask bitmap size mismatch"},
        {"[All]\nBackground=bg.bmp\nbackground_alpha_val=256\n", "Cause: background_alpha_val must be in range 0-255"},
        {"[All]\nBackground=bg.bmp\nbackground_alpha_val=-1\n", "Cause: background_alpha_val must be in range 0-255"},
    };
    for (const row& r : rows) {
        skin(r.ini);
        canvas d;
        EXPECT_EQ(build(d), r.message + "\nSection: All\nFile: C:\\skins\\test\\skin.ini") << r.ini;
    }
}

TEST_F(background, alpha_val_halves_alphas_of_two_and_more)
{
    picture p = solid(4, 1, 0xFFFFFFFF);
    p.at(1, 0) = 0x02FFFFFF;
    p.at(2, 0) = 0x01FFFFFF;
    p.at(3, 0) = 0x80FFFFFF;
    write("bg.png", png(p));
    skin("[All]\nBackground=bg.png\nbackground_alpha_val=128\n");
    canvas c;
    ASSERT_EQ(build(c), "");
    EXPECT_EQ(c.pixels[0], 0x807F7F7Fu);
    EXPECT_EQ(c.pixels[1] >> 24, 1u);   // 128 × 2 ÷ 255
    EXPECT_EQ(c.pixels[2], 0x01000000u);   // alpha 1 stays as it was
    EXPECT_EQ(c.pixels[3] >> 24, 64u);
}

}  // namespace
