// icon_file_test.cpp: icons read from .ico files and PE images: the image
// that fits each size, the depths decoded, and hostile files refused
// without reading outside them.
#include "platform/gui/icon_file.h"

#include <gtest/gtest.h>

#include "platform/gui/tests/icon_fixtures.h"

namespace {

using icon_test::image;

// These tests build .ico and PE byte strings in memory, pass them to gui::read_file_icon with an
// icon index and a wanted side, and check the size, pixels and mask that come back. Single-colour
// images from solid() act as labels: after a read, the pixel value tells which source image was
// chosen, even when it was scaled. The valid cases come first; the last test feeds cut, altered
// and inconsistent files to the same call.
image solid(uint32_t side, uint32_t bits, uint32_t colour)
{
    image im;
    im.side = side;
    im.bits = bits;
    im.colour = [colour](uint32_t, uint32_t) { return colour; };
    return im;
}

TEST(icon_file, picks_the_image_that_fits_each_size)
{
    struct row {
        const char* what;
        std::vector<image> images;
        uint32_t side, expect_colour;
    };
    // Each colour value is used for one image within its row, so a pixel names its source. In the
    // scaling rows no image has the wanted side: 64 must shrink to 32 although an 8 is present,
    // and a lone 8 must grow to 32.
    const row rows[] = {
        {"exact fit", {solid(48, 32, 0xFF000001), solid(32, 32, 0xFF000002), solid(16, 32, 0xFF000003)}, 32,
         0xFF000002},
        {"exact small", {solid(48, 32, 0xFF000001), solid(32, 32, 0xFF000002), solid(16, 32, 0xFF000003)}, 16,
         0xFF000003},
        {"deeper colour wins at one size", {solid(32, 24, 0x000004), solid(32, 32, 0xFF000005)}, 32, 0xFF000005},
        {"larger scaled down", {solid(64, 32, 0xFF000006), solid(8, 32, 0xFF000007)}, 32, 0xFF000006},
        {"smaller scaled up", {solid(8, 32, 0xFF000008)}, 32, 0xFF000008},
    };
    for (const row& r : rows) {
        // The same images go through both containers, so .ico files and PE groups must choose
        // alike. The extra braces make r.images the one group of the PE, found at index 0.
        for (const std::string& file : {icon_test::ico_file(r.images), icon_test::pe_file({r.images})}) {
            gui::icon_image out;
            ASSERT_TRUE(gui::read_file_icon(file, 0, r.side, out)) << r.what;
            EXPECT_EQ(out.width, r.side) << r.what;
            EXPECT_EQ(out.height, r.side) << r.what;
            // The first and last pixels together show that a scaled picture reaches both corners
            // of the wanted square.
            EXPECT_EQ(out.pixels[0], r.expect_colour) << r.what;
            EXPECT_EQ(out.pixels.back(), r.expect_colour) << r.what;
        }
    }
}

TEST(icon_file, decodes_each_depth_with_rows_top_down_and_the_mask)
{
    // The top row differs from the others, the left column is transparent.
    const auto colour = [](uint32_t bits) {
        // Up to 8 bits the result is a palette index, above that a colour. The inner lambda copies
        // bits because it is called after the outer one has returned.
        return [bits](uint32_t x, uint32_t y) -> uint32_t {
            if (bits <= 8) return y == 0 ? 1 : (x % 2 ? 0 : 1);
            return y == 0 ? 0x00112233u : 0x00445566u;
        };
    };
    struct row {
        uint32_t bits;
        uint32_t top, left_below, right_below;
    };
    // With the palette set below, index 1 is 0x0000FF and index 0 is 0x00FF00. At 4 bits, pixel
    // (15, 1) has an odd x, so its index is 0 and 0x00FF00 is expected; pixel (0, 1) has index 1.
    const row rows[] = {{1, 0x0000FF, 0x0000FF, 0x0000FF}, {4, 0x0000FF, 0x0000FF, 0x00FF00},
                        {8, 0x0000FF, 0x0000FF, 0x00FF00}, {24, 0x112233, 0x445566, 0x445566},
                        {32, 0x112233, 0x445566, 0x445566}};
    for (const row& r : rows) {
        image im;
        im.side = 16;
        im.bits = r.bits;
        im.colour = colour(r.bits);
        im.transparent = [](uint32_t x, uint32_t) { return x == 0; };
        if (r.bits <= 8) im.palette = {0x00FF00, 0x0000FF};
        if (r.bits == 1) im.colour = [](uint32_t, uint32_t) { return 1u; };
        gui::icon_image out;
        ASSERT_TRUE(gui::read_file_icon(icon_test::ico_file({im}), 0, 16, out)) << r.bits;
        // Only the colour bits are compared. Column 0 is masked out, yet its colour must still be
        // decoded.
        EXPECT_EQ(out.pixels[0] & 0xFFFFFF, r.top) << r.bits;
        // Pixels run row by row, 16 to a row: index 16 is (0, 1) and index 31 is (15, 1). The mask
        // has the same layout, with 1 for transparent.
        EXPECT_EQ(out.pixels[16] & 0xFFFFFF, r.left_below) << r.bits;
        EXPECT_EQ(out.pixels[16 + 15] & 0xFFFFFF, r.right_below) << r.bits;
        EXPECT_EQ(out.mask[16], 1) << r.bits;
        EXPECT_EQ(out.mask[17], 0) << r.bits;
    }
}

TEST(icon_file, pe_groups_by_index)
{
    // The reader's index counts groups in order and is not a resource id: the fixture gives these
    // groups the ids 100 and 101.
    const std::string pe =
        icon_test::pe_file({{solid(32, 32, 0xFF0000AA)}, {solid(32, 32, 0xFF0000BB), solid(16, 32, 0xFF0000CC)}});
    gui::icon_image out;
    ASSERT_TRUE(gui::read_file_icon(pe, 0, 32, out));
    EXPECT_EQ(out.pixels[0], 0xFF0000AAu);
    ASSERT_TRUE(gui::read_file_icon(pe, 1, 16, out));
    EXPECT_EQ(out.pixels[0], 0xFF0000CCu);
    EXPECT_FALSE(gui::read_file_icon(pe, 2, 32, out));
    // An .ico file counts as a single icon, so index 1 fails even though index 0 would be valid.
    EXPECT_FALSE(gui::read_file_icon(icon_test::ico_file({solid(32, 32, 1)}), 1, 32, out));
}

// Every prefix of a valid file, and a valid file with each byte of its
// headers and directories replaced, is read without going outside it.
TEST(icon_file, hostile_files_are_refused_or_read_within_bounds)
{
    // The 8-bit image uses index 1 but stores an empty palette, so a colour look-up with no stored
    // entry behind it is part of the input too.
    const std::vector<image> images = {solid(32, 32, 0xFF123456), solid(16, 8, 1)};
    for (const std::string& file : {icon_test::ico_file(images), icon_test::pe_file({images})}) {
        gui::icon_image out;
        // Either outcome is accepted for a cut file; a success must still deliver the full 32 x 32
        // pixels.
        for (size_t n = 0; n < file.size(); ++n)
            if (gui::read_file_icon(file.substr(0, n), 0, 32, out)) EXPECT_EQ(out.pixels.size(), 32u * 32u);
        // In the PE file, 0x400 bytes take in the 0x200 bytes of headers, the 208 bytes of
        // resource directories and data entries, and the start of the data.
        for (size_t at = 0; at < std::min<size_t>(file.size(), 0x400); ++at)
            for (const uint8_t v : {0x00, 0x80, 0xFF}) {
                std::string bad = file;
                bad[at] = char(v);
                if (gui::read_file_icon(bad, 0, 32, out)) EXPECT_EQ(out.pixels.size(), 32u * 32u) << at;
            }
    }
    struct row {
        const char* what;
        std::string file;
    };
    std::string huge_dib = icon_test::ico_file({solid(16, 32, 1)});
    icon_test::set32(huge_dib, 6 + 16 + 4, 0x7FFFFFFF);   // width in the bitmap header
    std::string far_offset = icon_test::ico_file({solid(16, 32, 1)});
    // Byte 12 of a directory entry holds the image offset. The image is 1128 bytes long, so offset
    // plus size in 32 bits would wrap to 1112, which lies inside this 1150-byte file.
    icon_test::set32(far_offset, 6 + 12, 0xFFFFFFF0);
    std::string many = icon_test::ico_file({solid(16, 32, 1)});
    // Bytes 4 and 5 are the entry count, low byte first. That many entries would need 6 + 16 *
    // 65535 = 1048566 bytes.
    many[4] = char(0xFF), many[5] = char(0xFF);   // 65535 entries declared
    // The strings with zero bytes are built with an explicit length, since a plain literal would
    // end at its first zero.
    const row rows[] = {
        {"empty", ""},
        {"not an icon file", "hello, this is text"},
        {"huge bitmap", huge_dib},
        {"image offset past the end", far_offset},
        {"more entries than the file holds", many},
        {"zero entries", std::string("\0\0\1\0\0\0", 6)},
        {"PE without resources", std::string("MZ") + std::string(200, '\0')},
    };
    for (const row& r : rows) {
        gui::icon_image out;
        EXPECT_FALSE(gui::read_file_icon(r.file, 0, 32, out)) << r.what;
    }
}

}  // namespace
