// png_test.cpp: PNG files decoded with zlib as a standard decoder would:
// chunk CRCs, the zlib stream (with its Adler-32), the stored blocks, row
// order and cropping.
#include "common/digest/png.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "common/digest/tests/buffer_file.h"

namespace {

// Encodes small bitmaps into memory, takes the PNG files apart again and compares pixels, sizes
// and block layout with the source. encode runs the writer over a buffer_file, and decode walks
// the chunks, checks each CRC with zlib, inflates the IDAT data and records how many rows every
// stored block held. The tests then look pixels up through decoded::at, which undoes the writer's
// change of channel order.
uint32_t be32(const std::string& s, size_t at)
{
    return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 | uint32_t(uint8_t(s[at + 2])) << 8 |
           uint8_t(s[at + 3]);
}

struct decoded {
    uint32_t width = 0, height = 0;
    std::vector<uint32_t> block_rows;   // bytes of each stored block / row bytes
    std::vector<uint8_t> raw;           // filter byte and RGBA per row
    uint32_t idat_length = 0;
    // RGBA of pixel (x, y) as 0xAARRGGBB, to compare with the source pixels.
    uint32_t at(uint32_t x, uint32_t y) const
    {
        // A row takes 4 * width + 1 bytes, the first being its filter byte, hence the extra 1
        // before the pixel's offset.
        const uint8_t* p = &raw[y * (4 * width + 1) + 1 + 4 * x];
        return uint32_t(p[3]) << 24 | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    }
};

// Decodes the file; any fault fails the test.
decoded decode(const std::string& png)
{
    decoded d;
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    std::vector<std::string> types;
    std::string idat;
    // A chunk has 12 bytes besides its data: length, type and CRC, 4 each. The loop ends when
    // fewer than that remain.
    for (size_t at = 8; at + 12 <= png.size();) {
        const uint32_t len = be32(png, at);
        const std::string type = png.substr(at + 4, 4);
        const std::string data = png.substr(at + 8, len);
        // The CRC covers the type and the data but not the length field, so it starts at at + 4
        // and runs over len + 4 bytes.
        const uint32_t crc = uint32_t(crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(png.data() + at + 4),
                                            len + 4));
        EXPECT_EQ(be32(png, at + 8 + len), crc) << type;
        types.push_back(type);
        if (type == "IHDR") {
            d.width = be32(data, 0);
            d.height = be32(data, 4);
            EXPECT_EQ(data.substr(8), std::string("\x08\x06\x00\x00\x00", 5));
        }
        if (type == "IDAT") {
            idat = data;
            d.idat_length = len;
        }
        at += 12 + len;
    }
    EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    const uint32_t row_bytes = 4 * d.width + 1;
    d.raw.resize(size_t(d.height) * row_bytes);
    uLongf out_len = uLongf(d.raw.size());
    // uncompress also verifies the Adler-32 at the end of the stream, so a wrong checksum shows up
    // here as an error.
    EXPECT_EQ(uncompress(d.raw.data(), &out_len, reinterpret_cast<const Bytef*>(idat.data()), uLong(idat.size())), Z_OK);
    EXPECT_EQ(out_len, d.raw.size());
    // Walks the stored blocks directly, from behind the 2-byte zlib header to the 4-byte Adler-32.
    // Each block has 5 bytes of header: a flag byte, the length low byte first, and its
    // complement.
    for (size_t at = 2; at + 5 <= idat.size() - 4;) {
        const uint32_t len = uint8_t(idat[at + 1]) | uint8_t(idat[at + 2]) << 8;
        d.block_rows.push_back(len / row_bytes);
        at += 5 + len;
    }
    return d;
}

std::string encode(const std::vector<uint32_t>& pixels, uint32_t width, int32_t height, bool crop)
{
    digest_test::buffer_file f;
    cl::png_writer w;
    EXPECT_TRUE(cl::png_encode(w, f, pixels.data(), width, height, crop));
    return f.content;
}

std::vector<uint32_t> gradient(uint32_t width, uint32_t height)
{
    std::vector<uint32_t> p(size_t(width) * height);
    // Red follows the column and green the row, so swapped rows, columns or channels show up as a
    // different color. Both wrap at 256.
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) p[y * width + x] = 0xFF000000u | (x & 0xFF) << 16 | (y & 0xFF) << 8 | 0x40;
    return p;
}

TEST(png_encode, blocks_by_size)
{
    struct row { uint32_t width, height; std::vector<uint32_t> blocks; uint32_t idat_length; };
    // The IDAT length is the rows with their filter bytes, 5 bytes per block and 6 for the zlib
    // header and Adler-32. At width 100 a block takes 28672 / 400 = 71 rows, so 300 rows make four
    // full blocks and one of 16. At 7168 a single row fills a block.
    const row rows[] = {
        {1, 1, {1}, 16},
        {100, 300, {71, 71, 71, 71, 16}, 300 * 401 + 25 + 6},
        {7168, 3, {1, 1, 1}, 3 * 28673 + 15 + 6},
    };
    for (const row& r : rows) {
        const auto pixels = gradient(r.width, r.height);
        const decoded d = decode(encode(pixels, r.width, int32_t(r.height), false));
        EXPECT_EQ(d.width, r.width);
        EXPECT_EQ(d.height, r.height);
        EXPECT_EQ(d.block_rows, r.blocks) << r.width << "x" << r.height;
        EXPECT_EQ(d.idat_length, r.idat_length);
        EXPECT_EQ(d.at(r.width - 1, r.height - 1), pixels.back());
        EXPECT_EQ(d.at(0, 0), pixels.front());
    }
}

TEST(png_encode, negative_height_is_bottom_up)
{
    const auto pixels = gradient(3, 4);
    const decoded d = decode(encode(pixels, 3, -4, false));
    EXPECT_EQ(d.height, 4u);
    // Row 0 of the decoded image has to be the last row in memory, here row 3.
    for (uint32_t y = 0; y < 4; ++y)
        for (uint32_t x = 0; x < 3; ++x) EXPECT_EQ(d.at(x, y), pixels[(3 - y) * 3 + x]);
}

TEST(png_encode, crop_leaves_out_transparent_edges)
{
    // 10 x 6: columns 0-1 and 7-9 and rows 0 and 5 transparent (alpha 0 or 1).
    std::vector<uint32_t> p(60, 0x01FFFFFF);
    // Each visible pixel carries its own column and row, so a crop that is off by one gives a
    // wrong value as well as a wrong size.
    for (uint32_t y = 1; y < 5; ++y)
        for (uint32_t x = 2; x < 7; ++x) p[y * 10 + x] = 0x80000000u | (x << 8) | y;
    p[1 * 10 + 3] = 0x01123456;   // alpha 1 inside: transparent for cropping, written as it is
    const decoded d = decode(encode(p, 10, 6, true));
    EXPECT_EQ(d.width, 5u);
    EXPECT_EQ(d.height, 4u);
    // The cropped image's origin is column 2, row 1 of the source, and its last pixel (4, 3) is
    // column 6, row 4.
    EXPECT_EQ(d.at(0, 0), p[1 * 10 + 2]);
    EXPECT_EQ(d.at(1, 0), 0x01123456u);
    EXPECT_EQ(d.at(4, 3), p[4 * 10 + 6]);

    const decoded uncropped = decode(encode(p, 10, 6, false));
    EXPECT_EQ(uncropped.width, 10u);

    std::vector<uint32_t> clear(12, 0x00FFFFFF);   // nothing visible: written whole
    const decoded whole = decode(encode(clear, 4, 3, true));
    EXPECT_EQ(whole.width, 4u);
    EXPECT_EQ(whole.height, 3u);
}

TEST(png_encode, sizes_it_cannot_write_give_nothing)
{
    // Large enough for the 7169 x 2 case, so the pointer covers every pixel the sizes below
    // describe.
    std::vector<uint32_t> p(7169 * 2, 0xFF000000);
    struct row { uint32_t width; int32_t height; };
    const row rows[] = {{0, 5}, {7169, 2}, {5, 0}};
    for (const row& r : rows) {
        digest_test::buffer_file f;
        cl::png_writer w;
        EXPECT_FALSE(cl::png_encode(w, f, p.data(), r.width, r.height, false));
        // A refusal has to come before the signature is written, leaving the output untouched.
        EXPECT_TRUE(f.content.empty());
    }
}

}  // namespace
