// image_test.cpp: the BMP reader behind LoadImageW at every depth and both
// RLE codings, broken files cut short or running past the picture, PNG and
// JPEG pictures, DIB sections in memory DCs with their cairo graphics, and
// GetDIBits.
#include <gtest/gtest.h>

#include <cairo.h>
#include <jpeglib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/gui/gdi_table.h"
#include "platform/gui/graphics.h"
#include "platform/gui/image_decode.h"
#include "platform/gui/memory_dc.h"
#include "platform/gui/region.h"
#include "platform/gui/tests/le_bytes.h"
#include "platform/machine/test_root.h"

namespace {

using gui_test::put16;
using gui_test::put32;

// A BMP file with a 40-byte info header, the palette (0x00RRGGBB) or the
// three masks, then data.
std::string bmp(int32_t width, int32_t height, uint16_t bits, uint32_t compression,
                const std::vector<uint32_t>& palette, const std::string& data)
{
    std::string head;
    // The pixel data follows the palette directly: with two colours it starts at 14 + 40 + 8 = 62.
    const uint32_t offset = uint32_t(14 + 40 + palette.size() * 4);
    head += "BM";
    put32(head, uint32_t(offset + data.size()));
    put32(head, 0);
    put32(head, offset);
    put32(head, 40);
    put32(head, uint32_t(width));
    // The cast keeps the bits of a negative height, which is how a BMP marks rows stored top-down.
    put32(head, uint32_t(height));
    put16(head, 1);
    put16(head, bits);
    put32(head, compression);
    put32(head, uint32_t(data.size()));
    put32(head, 0);
    put32(head, 0);
    // With compression 3 the words after the header are channel masks, so no palette colours are
    // declared.
    put32(head, compression == 3 ? 0 : uint32_t(palette.size()));
    put32(head, 0);
    for (uint32_t c : palette) put32(head, c);
    return head + data;
}

// Taking ints lets callers write values above 0x7F without a cast for each one.
std::string bytes(std::initializer_list<int> b)
{
    std::string s;
    for (int v : b) s += char(v);
    return s;
}

const uint32_t red = 0xFF0000, green = 0x00FF00, blue = 0x0000FF, white = 0xFFFFFF;

// EXPECT is used because ASSERT cannot return from a function with a result. After a failed decode
// the caller's own comparison still runs on whatever pixels the image holds.
std::vector<uint32_t> decoded(const std::string& file)
{
    gui::argb_image image;
    EXPECT_TRUE(gui::decode_bmp(file, image));
    return image.pixels;
}

TEST(bmp_decode, reads_palettes_and_bit_fields_bottom_up)
{
    // 1 bit, 10 x 2: rows of 4 bytes, the bottom row first.
    std::string one = bytes({0xC0, 0x40, 0, 0, 0x80, 0x00, 0, 0});
    // Bit 0 selects red and bit 1 blue, the leftmost pixel in the highest bit. Ten pixels need two
    // bytes, and each row is padded to four.
    std::vector<uint32_t> p = decoded(bmp(10, 2, 1, 0, {red, blue}, one));
    ASSERT_EQ(p.size(), 20u);
    EXPECT_EQ(p[0], 0xFF0000FFu);   // top row from the second stored row: 1000...
    EXPECT_EQ(p[1], 0xFFFF0000u);
    EXPECT_EQ(p[10], 0xFF0000FFu);   // bottom row: 1100 0000 01...
    EXPECT_EQ(p[11], 0xFF0000FFu);
    EXPECT_EQ(p[12], 0xFFFF0000u);
    EXPECT_EQ(p[19], 0xFF0000FFu);
    EXPECT_EQ(p[18], 0xFFFF0000u);
    // 4 bits, 3 x 1, top-down.
    p = decoded(bmp(3, -1, 4, 0, {red, green, blue}, bytes({0x12, 0x00, 0, 0})));
    // The high nibble comes first: 0x12 0x00 gives the indices 1, 2, 0, hence green, blue, red.
    EXPECT_EQ(p, (std::vector<uint32_t>{0xFF00FF00u, 0xFF0000FFu, 0xFFFF0000u}));
    // 8 bits with an index past a short palette: black.
    p = decoded(bmp(2, 1, 8, 0, {white}, bytes({0, 7, 0, 0})));
    // Index 7 has no entry in the one-colour palette and becomes opaque black, unlike pixels that
    // RLE data never reaches, which stay 0.
    EXPECT_EQ(p, (std::vector<uint32_t>{0xFFFFFFFFu, 0xFF000000u}));
    // 16 bits: 5-6-5 bit fields, and the 5-5-5 default.
    std::string fields = bmp(1, 1, 16, 3, {}, "");
    // The masks are spliced in by hand between the 54 header bytes and the pixel, because the file
    // above was built without any.
    std::string masks;
    put32(masks, 0xF800);
    put32(masks, 0x07E0);
    put32(masks, 0x001F);
    std::string file = fields.substr(0, 54) + masks + bytes({0x1F, 0xF8, 0, 0});   // red and blue full
    put32(file, 0);
    // Bytes 10 to 13 hold the data offset. It has to grow from 54 to 54 + 12 = 66, or 0x42, or the
    // first mask would be read as the pixel.
    file.replace(10, 4, std::string("\x42\0\0\0", 4));   // the data sits after the masks
    p = decoded(file);
    EXPECT_EQ(p, (std::vector<uint32_t>{0xFFFF00FFu}));
    // The word is 0x03E0, bits 5 to 9. Read as 5-5-5 that is full green; read as 5-6-5 it would be
    // 31 of 63, about half.
    p = decoded(bmp(1, 1, 16, 0, {}, bytes({0xE0, 0x03, 0, 0})));   // green 5-5-5
    EXPECT_EQ(p, (std::vector<uint32_t>{0xFF00FF00u}));
}

TEST(bmp_decode, rle_runs_escapes_and_bounds)
{
    // RLE8 on 4 x 3: a run, end of line, absolute pixels, a delta, end.
    std::string rle8 = bytes({3, 1, 0, 0, 0, 3, 2, 1, 2, 0, 0, 0, 0, 2, 3, 0, 1, 1, 0, 1});
    // The bytes split into 3,1 (run), 0,0 (end of line), 0,3,2,1,2 with a padding 0 (absolute),
    // 0,0, then 0,2,3,0 (move 3 right, 0 up), 1,1 (run) and 0,1 (end). Without the padding byte
    // the next pair would be read out of step.
    std::vector<uint32_t> p = decoded(bmp(4, 3, 8, 1, {0, red, green}, rle8));
    // K is a pixel that no code wrote. It is 0 with zero alpha, while palette entry 0 would decode
    // to 0xFF000000, so the two cannot be confused.
    const uint32_t R = 0xFFFF0000u, G = 0xFF00FF00u, K = 0;
    EXPECT_EQ(p, (std::vector<uint32_t>{K, K, K, R,     // top row: a delta 3 to the right, then one
                                        G, R, G, K,     // absolute 2 1 2
                                        R, R, R, K}));  // bottom: a run of 3
    // RLE4: a run alternates the two nibbles; absolute nibbles padded.
    std::string rle4 = bytes({5, 0x12, 0, 0, 0, 3, 0x21, 0x20, 0, 1});
    // The run 5, 0x12 gives 1 2 1 2 1 in the bottom row. The three absolute nibbles 2 1 2 fill two
    // bytes, already an even number, so no further padding byte follows.
    p = decoded(bmp(5, 2, 4, 2, {0, red, green}, rle4));
    EXPECT_EQ(p, (std::vector<uint32_t>{G, R, G, K, K, R, G, R, G, R}));
    // A run past the line is cut, one past the picture ends the decoding,
    // and so does data that stops in the middle of an escape.
    p = decoded(bmp(2, 1, 8, 1, {0, red}, bytes({200, 1, 0, 0, 0, 0, 50, 1})));
    // The run of 200 fills the two pixels and stops. The two ends of line then move above the only
    // row, so the run of 50 has nowhere to go.
    EXPECT_EQ(p, (std::vector<uint32_t>{R, R}));
    // The delta of 1 right and 255 up leaves the 2 x 2 picture before anything is drawn. Decoding
    // still counts as a success, with every pixel left at 0.
    p = decoded(bmp(2, 2, 8, 1, {0, red}, bytes({0, 2, 1, 255, 9, 1, 0, 5, 1})));
    EXPECT_EQ(p, (std::vector<uint32_t>{K, K, K, K}));
    p = decoded(bmp(3, 1, 8, 1, {0, red}, bytes({0, 3, 1, 1})));   // absolute of 3, 2 bytes left
    // An absolute block that is cut short is dropped whole: the two bytes that are present are not
    // drawn either.
    EXPECT_EQ(p, (std::vector<uint32_t>{K, K, K}));
}

TEST(bmp_decode, refuses_bad_headers_and_keeps_rows_inside_the_file)
{
    gui::argb_image image;
    // The file that the cut and patched rows start from: its data begins at 58 and holds two rows
    // of four bytes.
    const std::string good = bmp(2, 2, 8, 0, {red}, bytes({0, 0, 0, 0, 0, 0, 0, 0}));
    struct row { const char* what; std::string file; };
    // Each row is meant to fail for one reason. The 16384 x 16384 picture uses RLE8, whose data
    // length does not follow from its size, so the refusal has to come from the 268435456 pixels
    // themselves.
    const row bad[] = {
        {"empty", ""},
        {"not a BMP", "XX" + good.substr(2)},
        {"header cut short", good.substr(0, 40)},
        {"2 bits", bmp(2, 2, 2, 0, {red}, "")},
        {"RLE8 on 4 bits", bmp(2, 2, 4, 1, {red}, "")},
        {"top-down RLE", bmp(2, -2, 8, 1, {red}, "")},
        {"zero width", bmp(0, 2, 8, 0, {red}, "")},
        {"negative width", bmp(-2, 2, 8, 0, {red}, "")},
        {"too wide", bmp(20000, 1, 8, 0, {red}, "")},
        {"too many pixels", bmp(16384, 16384, 8, 1, {red}, "")},
        {"data offset past the file", good.substr(0, 10) + std::string("\xFF\xFF\0\0", 4) + good.substr(14)},
    };
    for (const row& r : bad) EXPECT_FALSE(gui::decode_bmp(r.file, image)) << r.what;
    // The second row of a file cut after its first row stays black.
    std::vector<uint32_t> p = decoded(bmp(1, 2, 8, 0, {0, white}, bytes({1, 0, 0, 0, 1})));
    // The first stored row is the bottom one, so white lands in p[1]. The top row has one of its
    // four bytes and is left out entirely, although its only pixel is in that byte.
    EXPECT_EQ(p, (std::vector<uint32_t>{0, 0xFFFFFFFFu}));
}

// Cairo hands over the PNG in pieces, and closure is the string that collects them in order.
cairo_status_t append(void* closure, const unsigned char* data, unsigned int length)
{
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

TEST(image_decode, png_keeps_straight_alpha_and_jpeg_is_opaque)
{
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 3, 2);
    cairo_t* cr = cairo_create(s);
    // The surface stores premultiplied colour, so red is held at about 0x80 here, while PNG stores
    // straight alpha. The decoder must return the straight values.
    cairo_set_source_rgba(cr, 1, 0, 0, 0.5);
    cairo_paint(cr);
    cairo_destroy(cr);
    std::string png;
    ASSERT_EQ(cairo_surface_write_to_png_stream(s, append, &png), CAIRO_STATUS_SUCCESS);
    cairo_surface_destroy(s);
    gui::argb_image image;
    ASSERT_TRUE(gui::decode_image(png, image));
    EXPECT_EQ(image.width, 3u);
    EXPECT_EQ(image.height, 2u);
    ASSERT_EQ(image.pixels.size(), 6u);
    EXPECT_EQ(image.pixels[5] & 0xFF00FFFFu, 0x8000'0000u | 0);   // green and blue 0, alpha about half
    // Dividing the halved red by the halved alpha gives 0xFF again; one step is allowed for
    // rounding.
    EXPECT_GE(image.pixels[5] >> 16 & 0xFF, 0xFEu);               // red unpremultiplied
    // The image still holds the first picture at this point, so the check after this one proves
    // that a failed decode clears the old pixels.
    EXPECT_FALSE(gui::decode_image(png.substr(0, png.size() / 2), image));
    EXPECT_TRUE(image.pixels.empty());

    // A 4 x 4 grey JPEG.
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    // The error manager has to be in place before jpeg_create_compress, which already reports its
    // errors through it.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long out_size = 0;
    // A null buffer with size 0 makes libjpeg allocate the output itself. The caller then has to
    // free it.
    jpeg_mem_dest(&c, &out, &out_size);
    c.image_width = 4;
    c.image_height = 4;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    // The defaults depend on in_color_space, so the input format is set before this call.
    jpeg_set_defaults(&c);
    jpeg_start_compress(&c, TRUE);
    // Four pixels of three bytes each; the same grey row is written four times.
    unsigned char row[12];
    std::memset(row, 128, sizeof row);
    for (int y = 0; y < 4; ++y) {
        JSAMPROW r = row;
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    // The buffer and its length are final only after jpeg_finish_compress. The bytes are copied
    // here, before free.
    const std::string jpeg(reinterpret_cast<char*>(out), out_size);
    std::free(out);
    ASSERT_TRUE(gui::decode_image(jpeg, image));
    ASSERT_EQ(image.pixels.size(), 16u);
    EXPECT_EQ(image.pixels[0] >> 24, 0xFFu);
    // JPEG is lossy, so the grey level may differ a little from 128.
    EXPECT_NEAR(double(image.pixels[0] & 0xFF), 128, 3);
    EXPECT_FALSE(gui::decode_image(jpeg.substr(0, 20), image));
    EXPECT_FALSE(gui::decode_image("GIF89a", image));
}

TEST(memory_dc, sections_in_dcs_with_graphics_and_di_bits)
{
    // The counts at the start are the baseline for the end of the test, so objects left by other
    // tests do not matter.
    const uint32_t objects = gui::gdi_object_count();
    const uint32_t dcs = gui::dc_count();
    gui::bitmap_info_header h;
    h.width = 4;
    // A negative height makes the section top-down: bits[0] is the top left pixel. The bitmap
    // record still reports the height as 3.
    h.height = -3;
    void* bits = nullptr;
    const gui::hbitmap section = gui::create_dib_section(nullptr, &h, gui::dib_rgb_colors, &bits);
    ASSERT_NE(section, nullptr);
    ASSERT_NE(bits, nullptr);
    // Index 11 is the last of the 4 x 3 pixels, so a new section must be zeroed to its end.
    EXPECT_EQ(static_cast<uint32_t*>(bits)[11], 0u);
    gui::bitmap record{};
    ASSERT_EQ(gui::get_object_w(section, sizeof record, &record), int32_t(sizeof record));
    EXPECT_EQ(record.width, 4);
    EXPECT_EQ(record.height, 3);
    EXPECT_EQ(record.bits_pixel, 32);
    EXPECT_EQ(record.bits, bits);
    const gui::hdc dc = gui::create_compatible_dc(nullptr);
    ASSERT_NE(dc, nullptr);
    const gui::hgdiobj previous = gui::select_object(dc, section);
    EXPECT_EQ(previous, gui::default_dc_bitmap());
    // A refused handle must leave the selection alone; selecting the old bitmap back further down
    // still returns the section.
    EXPECT_EQ(gui::select_object(dc, reinterpret_cast<gui::hgdiobj>(0x1234)), nullptr);
    {
        // The graphics object lives only in this block, so drawing is over before the section's
        // memory is read.
        std::unique_ptr<gui::graphics> g(gui::graphics::from_hdc(dc));
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(g->set_text_rendering_hint(gui::text_rendering_hint_antialias), gui::graphics_status::ok);
        EXPECT_EQ(g->set_smoothing_mode(9), gui::graphics_status::invalid_parameter);
        cairo_set_source_rgba(g->context(), 0, 0, 1, 0.5);
        // The rectangle covers x 1 and 2 in row 1, which are the indices 5 and 6. Index 7 lies
        // just outside its right edge.
        cairo_rectangle(g->context(), 1, 1, 2, 1);
        cairo_fill(g->context());
    }
    const uint32_t* px = static_cast<uint32_t*>(bits);
    EXPECT_EQ(px[0], 0u);
    EXPECT_EQ(px[5], 0x80000080u);   // premultiplied half blue
    EXPECT_EQ(px[6], 0x80000080u);
    EXPECT_EQ(px[7], 0u);
    // GetDIBits, bottom-up out of a top-down section.
    std::vector<uint32_t> copy(12);
    gui::bitmap_info_header want;
    want.width = 4;
    // The positive height asks for bottom-up rows, so rows 0 and 2 change places and row 1 keeps
    // its own.
    want.height = 3;
    EXPECT_EQ(gui::get_di_bits(dc, section, 0, 3, copy.data(), &want, gui::dib_rgb_colors), 3);
    EXPECT_EQ(copy[4 + 1], 0x80000080u);   // the middle row stays in the middle
    EXPECT_EQ(copy[0], 0u);
    // The default bitmap goes back into the DC first, so the section is no longer in use when it
    // is deleted.
    EXPECT_EQ(gui::select_object(dc, previous), section);
    EXPECT_TRUE(gui::delete_dc(dc));
    // A deleted DC is no longer a valid handle, so the second delete reports failure.
    EXPECT_FALSE(gui::delete_dc(dc));
    EXPECT_TRUE(gui::delete_object(section));
    EXPECT_EQ(gui::gdi_object_count(), objects);
    EXPECT_EQ(gui::dc_count(), dcs);
    // Sizes outside the limits and depths other than 32 are refused.
    h.bit_count = 24;
    EXPECT_EQ(gui::create_dib_section(nullptr, &h, 0, &bits), nullptr);
    h.bit_count = 32;
    h.width = 40000;
    EXPECT_EQ(gui::create_dib_section(nullptr, &h, 0, &bits), nullptr);
    // bits still held the address of the deleted section before these refused calls; a refusal
    // must reset it to null.
    EXPECT_EQ(bits, nullptr);
}

// Text through the graphics object: a face by its family name from
// fontconfig ("Arial" has a metric-compatible stand-in), anti-aliased.
TEST(memory_dc, graphics_draws_text_with_system_fonts)
{
    gui::bitmap_info_header h;
    h.width = 40;
    h.height = -20;
    void* bits = nullptr;
    const gui::hbitmap section = gui::create_dib_section(nullptr, &h, gui::dib_rgb_colors, &bits);
    const gui::hdc dc = gui::create_compatible_dc(nullptr);
    const gui::hgdiobj previous = gui::select_object(dc, section);
    {
        std::unique_ptr<gui::graphics> g(gui::graphics::from_hdc(dc));
        ASSERT_NE(g, nullptr);
        g->set_text_rendering_hint(gui::text_rendering_hint_antialias);
        cairo_t* cr = g->context();
        cairo_select_font_face(cr, "Arial", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
        cairo_set_font_size(cr, 14);
        cairo_set_source_rgba(cr, 1, 1, 1, 1);
        // The point is the left end of the baseline: row 15 of 20 leaves room above it for the
        // capitals.
        cairo_move_to(cr, 2, 15);
        cairo_show_text(cr, "Hi");
    }
    const uint32_t* px = static_cast<const uint32_t*>(bits);
    int opaque = 0, partial = 0;
    for (int i = 0; i < 40 * 20; ++i) {
        const uint32_t a = px[i] >> 24;
        opaque += a == 255;
        partial += a > 0 && a < 255;
        // The text is white, so blue may reach alpha but not exceed it.
        EXPECT_LE(px[i] & 0xFF, a);   // premultiplied
    }
    // The limits are loose because the glyph shapes depend on the installed font. Opaque pixels
    // show that strokes were drawn, partly covered ones that their edges were smoothed.
    EXPECT_GT(opaque, 10);
    EXPECT_GT(partial, 0);
    gui::select_object(dc, previous);
    gui::delete_dc(dc);
    gui::delete_object(section);
}

TEST(load_image_w, low_depth_file_into_a_bitmap)
{
    machine::test_root root;
    std::filesystem::create_directories(root.path() / "c" / "skin");
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before it is loaded. The root's c directory stands for drive C:.
    std::ofstream(root.path() / "c" / "skin" / "p.bmp", std::ios::binary)
        << bmp(2, 2, 4, 0, {red, blue}, bytes({0x01, 0, 0, 0, 0x10, 0, 0, 0}));
    const gui::hbitmap b = gui::load_image_w(nullptr, u"C:\\skin\\p.bmp", gui::image_bitmap, 0, 0,
                                             gui::lr_loadfromfile);
    ASSERT_NE(b, nullptr);
    gui::bitmap_info_header want;
    want.width = 2;
    // A negative height asks for top-down rows. The stored rows are 0x01 at the bottom and 0x10 at
    // the top, so the result reads blue, red, then red, blue.
    want.height = -2;
    std::vector<uint32_t> px(4);
    EXPECT_EQ(gui::get_di_bits(nullptr, b, 0, 2, px.data(), &want, gui::dib_rgb_colors), 2);
    EXPECT_EQ(px, (std::vector<uint32_t>{0xFF0000FFu, 0xFFFF0000u, 0xFFFF0000u, 0xFF0000FFu}));
    EXPECT_TRUE(gui::delete_object(b));
    EXPECT_EQ(gui::load_image_w(nullptr, u"C:\\skin\\missing.bmp", gui::image_bitmap, 0, 0, gui::lr_loadfromfile),
              nullptr);
}

TEST(region, rectangles_joined_moved_and_deleted)
{
    const uint32_t before = gui::region_count();
    const gui::hrgn a = gui::create_rect_rgn(0, 0, 2, 1);
    const gui::hrgn b = gui::create_rect_rgn(5, 5, 6, 7);
    // The right and bottom edges lie before the left and top ones, and the region is expected to
    // be empty.
    const gui::hrgn empty = gui::create_rect_rgn(3, 3, 1, 1);
    ASSERT_TRUE(a && b && empty);
    // The target may also be a source, and the result code describes the shape: nothing, one
    // rectangle, or several.
    EXPECT_EQ(gui::combine_rgn(empty, empty, empty, gui::rgn_or), gui::null_region);
    EXPECT_EQ(gui::combine_rgn(a, a, empty, gui::rgn_or), gui::simple_region);
    EXPECT_EQ(gui::combine_rgn(a, a, b, gui::rgn_or), gui::complex_region);
    // Modes other than the join used here can be refused: mode 1 returns an error, and the point
    // checks that follow show that a keeps its two rectangles.
    EXPECT_EQ(gui::combine_rgn(a, a, b, 1), gui::region_error);
    EXPECT_TRUE(gui::pt_in_region(a, 1, 0));
    EXPECT_FALSE(gui::pt_in_region(a, 2, 0));   // right and bottom are outside
    EXPECT_TRUE(gui::pt_in_region(a, 5, 6));
    // Both rectangles move together: 0,0,2,1 becomes 10,1,12,2 and 5,5,6,7 becomes 15,6,16,8.
    EXPECT_EQ(gui::offset_rgn(a, 10, 1), gui::complex_region);
    EXPECT_TRUE(gui::pt_in_region(a, 10, 1));
    EXPECT_FALSE(gui::pt_in_region(a, 0, 0));
    // Joining b into a copied its rectangle, so moving a leaves b where it was.
    EXPECT_EQ(gui::region_rects(b), (std::vector<gui::region_rect>{{5, 5, 6, 7}}));
    for (gui::hrgn r : {a, b, empty}) EXPECT_TRUE(gui::delete_object(r));
    EXPECT_FALSE(gui::delete_object(a));
    // A deleted handle is refused as a target even when both sources are valid.
    EXPECT_EQ(gui::combine_rgn(a, b, b, gui::rgn_or), gui::region_error);
    EXPECT_EQ(gui::region_count(), before);
}

}  // namespace
