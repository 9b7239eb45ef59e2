// png.cpp: the PNG writer: signature, IHDR, one IDAT chunk holding a zlib
// stream of stored blocks (RFC 1950, RFC 1951), and IEND; chunk CRCs and the
// Adler-32 are computed as the bytes are written, without an image copy.
#include "common/digest/png.h"

#include <cstdlib>
#include <vector>

#include "common/digest/crc32.h"

namespace cl {

namespace {

// Rows of pixels per stored block: every LEN stays below 65536.
constexpr uint32_t block_pixel_bytes = 28672;

void put(png_writer& w, const void* bytes, uint32_t n)
{
    crc32_update(w.chunk_crc, bytes, n);
    w.output(bytes, n);
}

void put_be32(png_writer& w, uint32_t v)
{
    const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    put(w, b, 4);
}

// The length is not part of the chunk's CRC.
void begin_chunk(png_writer& w, uint32_t length, const char type[4])
{
    const uint8_t b[4] = {uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length)};
    w.output(b, 4);
    w.chunk_crc = crc32_start;
    put(w, type, 4);
}

void end_chunk(png_writer& w)
{
    const uint32_t crc = ~w.chunk_crc;
    const uint8_t b[4] = {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)};
    w.output(b, 4);
}

struct adler32 {
    uint32_t s1 = 1, s2 = 0;
    void add(const uint8_t* p, uint32_t n)
    {
        for (uint32_t i = 0; i < n; ++i) {
            s1 = (s1 + p[i]) % 65521;
            s2 = (s2 + s1) % 65521;
        }
    }
};

bool visible(uint32_t pixel) { return (pixel >> 24) > 1; }

// The visible rectangle: columns [left, right) and rows [top, bottom) of the
// image as shown (row 0 at the top).
struct frame {
    uint32_t left, right, top, bottom;
};

}  // namespace

bool png_encode_to(png_writer& w, const byte_sink& out, const uint32_t* pixels, uint32_t width, int32_t height,
                   bool crop)
{
    const uint32_t rows = uint32_t(std::abs(int64_t(height)));
    if (width == 0 || width > png_max_width || rows == 0) return false;
    // Row y of the image as shown lies at this row of memory.
    auto row_at = [&](uint32_t y) { return pixels + size_t(height > 0 ? y : rows - 1 - y) * width; };

    frame f{0, width, 0, rows};
    if (crop) {
        frame seen{width, 0, rows, 0};
        for (uint32_t y = 0; y < rows; ++y) {
            const uint32_t* r = row_at(y);
            for (uint32_t x = 0; x < width; ++x) {
                if (!visible(r[x])) continue;
                if (x < seen.left) seen.left = x;
                if (x + 1 > seen.right) seen.right = x + 1;
                if (y < seen.top) seen.top = y;
                if (y + 1 > seen.bottom) seen.bottom = y + 1;
            }
        }
        if (seen.right != 0) f = seen;   // nothing visible: written whole
    }
    const uint32_t cw = f.right - f.left, ch = f.bottom - f.top;
    const uint32_t row_bytes = 4 * cw + 1;
    const uint32_t rows_per_block = block_pixel_bytes / (4 * cw);
    const uint32_t blocks = (ch + rows_per_block - 1) / rows_per_block;
    const uint64_t idat_length = uint64_t(ch) * row_bytes + 5ull * blocks + 6;
    if (idat_length > 0x7FFFFFFF) return false;   // a chunk's length is at most 2^31 - 1

    w.output = out;
    static const uint8_t signature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    w.output(signature, 8);

    begin_chunk(w, 13, "IHDR");
    put_be32(w, cw);
    put_be32(w, ch);
    const uint8_t ihdr_tail[5] = {8, 6, 0, 0, 0};   // depth 8, RGBA, deflate, no filter, no interlace
    put(w, ihdr_tail, 5);
    end_chunk(w);

    begin_chunk(w, uint32_t(idat_length), "IDAT");
    const uint8_t zlib_header[2] = {0x08, 0x1D};
    put(w, zlib_header, 2);
    adler32 adler;
    std::vector<uint8_t> line(row_bytes);
    for (uint32_t first = 0; first < ch; first += rows_per_block) {
        const uint32_t n = ch - first < rows_per_block ? ch - first : rows_per_block;
        const uint16_t len = uint16_t(n * row_bytes);
        const uint8_t block_header[5] = {uint8_t(first + n == ch ? 1 : 0), uint8_t(len), uint8_t(len >> 8),
                                         uint8_t(~len), uint8_t(uint16_t(~len) >> 8)};
        put(w, block_header, 5);
        for (uint32_t y = first; y < first + n; ++y) {
            const uint32_t* r = row_at(f.top + y) + f.left;
            line[0] = 0;   // filter: none
            for (uint32_t x = 0; x < cw; ++x) {
                const uint32_t p = r[x];
                uint8_t* o = line.data() + 1 + 4 * x;
                o[0] = uint8_t(p >> 16);
                o[1] = uint8_t(p >> 8);
                o[2] = uint8_t(p);
                o[3] = uint8_t(p >> 24);
            }
            adler.add(line.data(), row_bytes);
            put(w, line.data(), row_bytes);
        }
    }
    put_be32(w, adler.s2 << 16 | adler.s1);
    end_chunk(w);

    begin_chunk(w, 0, "IEND");
    end_chunk(w);
    return true;
}

}  // namespace cl
