// bmp_decode.cpp: the BMP reader behind LoadImageW: the file and info
// headers, palettes, bit fields and the two RLE codings, every read and
// write checked against the file and the picture.
#include <cstring>
#include <string>

#include "platform/gui/gdi_table.h"
#include "platform/gui/image_decode.h"
#include "platform/win32/file/file.h"
#include "platform/win32/sync/handle_table.h"
#include "platform/win32/sync/win_error.h"

namespace gui {

namespace {

// Turns the bytes of a BMP file into 32-bit pixels stored top-down, and for load_image_w into a
// bitmap handle. decode_bmp has read_header check and fill a header before it allocates pixels;
// the compression found there then picks decode_rle or decode_rows. Both hand their pixels to
// target::set, which turns a row counted from the bottom into a stored row and drops positions
// outside the picture. Pixels that the data never reaches keep the value 0. load_image_w reads the
// whole file into memory, decodes it and flips the rows once more for the bitmap table.
constexpr uint32_t bi_rgb = 0, bi_rle8 = 1, bi_rle4 = 2, bi_bitfields = 3;
constexpr uint32_t error_invalid_data = 13;

// Little-endian: the bytes 0x34 0x12 give 0x1234. The casts through uint8_t keep a byte of 0x80 or
// more from being sign-extended. There is no range check here, so the caller must know that at + 1
// lies inside the data.
uint32_t u16_at(std::string_view f, size_t at)
{
    return uint32_t(uint8_t(f[at])) | uint32_t(uint8_t(f[at + 1])) << 8;
}

uint32_t u32_at(std::string_view f, size_t at)
{
    return u16_at(f, at) | u16_at(f, at + 2) << 16;
}

// A channel of a bit-field mask scaled to 8 bits.
struct channel {
    uint32_t mask = 0;
    // The number of zero bits below the mask, and under it the length of the run of ones: 0x03E0
    // gives shift 5 and bits 5.
    uint32_t shift = 0;
    uint32_t bits = 0;
    explicit channel(uint32_t m) : mask(m)
    {
        // With a zero mask the loop below would never meet a set bit and never end; get answers 0
        // for such a channel.
        if (!m) return;
        while (!(m & 1)) {
            m >>= 1;
            ++shift;
        }
        while (m & 1) {
            m >>= 1;
            ++bits;
        }
    }
    uint32_t get(uint32_t value) const
    {
        if (!mask) return 0;
        const uint32_t v = (value & mask) >> shift;
        // Wide channels keep their top eight bits: a 10-bit 0x3FF becomes 0x3FF >> 2 = 0xFF.
        if (bits >= 8) return v >> (bits - 8);
        // Narrow channels are stretched so that their largest value becomes 255: for 5 bits, 31
        // gives 255 and 16 gives 16 * 255 / 31 = 131.
        return bits ? v * 255 / ((1u << bits) - 1) : 0;
    }
};

struct header {
    // Held in 64 bits so that the lowest 32-bit height can be negated in read_header without
    // overflow.
    int64_t width = 0, height = 0;
    bool top_down = false;
    uint32_t bit_count = 0, compression = 0;
    uint32_t offset = 0;
    std::vector<uint32_t> palette;   // 0x00RRGGBB
    // The 5-5-5 layout, used by 16-bit pictures that bring no masks of their own.
    uint32_t masks[3] = {0x7C00, 0x03E0, 0x001F};
};

// Fills h from the file and info headers and refuses combinations the decoders have no case for.
// The decoders rely on its checks of bit count and compression and on the palette having an entry
// for each possible index.
bool read_header(std::string_view f, header& h)
{
    // 26 bytes are the file header and the smallest info header, which covers the reads up to the
    // core header's bit count at offset 24.
    if (f.size() < 14 + 12 || f[0] != 'B' || f[1] != 'M') return false;
    h.offset = u32_at(f, 10);
    const uint32_t info_size = u32_at(f, 14);
    // The subtraction cannot wrap, as at least 26 bytes are there. From here on the info header is
    // known to lie inside the file.
    if (info_size < 12 || info_size > f.size() - 14) return false;
    size_t palette_at = 14 + info_size;
    uint32_t colours_used = 0;
    uint32_t entry_size = 4;
    if (info_size == 12) {   // the old core header: 16-bit sizes, 3-byte palette entries
        h.width = u16_at(f, 18);
        // The sign is kept, since a negative height marks rows stored from the top.
        h.height = int16_t(u16_at(f, 20));
        h.bit_count = u16_at(f, 24);
        entry_size = 3;
    } else {
        if (info_size < 40) return false;
        h.width = int32_t(u32_at(f, 18));
        h.height = int32_t(u32_at(f, 22));
        h.bit_count = u16_at(f, 28);
        h.compression = u32_at(f, 30);
        colours_used = u32_at(f, 46);
        if (h.compression == bi_bitfields) {
            // The masks follow a 40-byte header, or are part of a longer one.
            if (f.size() < 14 + 40 + 12) return false;
            // After a 40-byte header the three masks stand before the palette, which then starts
            // at 14 + 40 + 12 = 66. In a longer header they are counted in its size already.
            if (info_size == 40) palette_at += 12;
            for (int i = 0; i < 3; ++i) h.masks[i] = u32_at(f, 14 + 40 + 4 * size_t(i));
        }
    }
    if (h.height < 0) {
        h.top_down = true;
        h.height = -h.height;
    }
    // Checked after the height is made positive and before decode_bmp allocates; a negative width
    // is passed on as 0.
    if (!image_size_allowed(uint64_t(h.width < 0 ? 0 : h.width), uint64_t(h.height))) return false;
    switch (h.bit_count) {
    case 1: case 4: case 8:
        // Each run-length coding goes with one depth only: RLE8 with 8 bits, RLE4 with 4.
        if (h.compression != bi_rgb && !(h.compression == bi_rle8 && h.bit_count == 8) &&
            !(h.compression == bi_rle4 && h.bit_count == 4))
            return false;
        break;
    case 16: case 32:
        if (h.compression != bi_rgb && h.compression != bi_bitfields) return false;
        break;
    case 24:
        if (h.compression != bi_rgb) return false;
        break;
    default:
        return false;
    }
    if ((h.compression == bi_rle8 || h.compression == bi_rle4) && h.top_down) return false;
    // Uncompressed 32-bit pixels have blue in the lowest byte, so the 5-5-5 defaults are replaced.
    if (h.bit_count == 32 && h.compression == bi_rgb) {
        h.masks[0] = 0xFF0000;
        h.masks[1] = 0xFF00;
        h.masks[2] = 0xFF;
    }
    if (h.bit_count <= 8) {
        const uint32_t most = 1u << h.bit_count;
        // A count of 0 means the full palette, and a larger count than the depth can index is cut:
        // at 4 bits, 0 and 300 both give 16.
        const uint32_t n = colours_used == 0 || colours_used > most ? most : colours_used;
        // A palette cut short by the file leaves its missing entries black.
        h.palette.assign(most, 0);
        for (uint32_t i = 0; i < n && palette_at + size_t(i + 1) * entry_size <= f.size(); ++i) {
            const size_t at = palette_at + size_t(i) * entry_size;
            // The file stores blue, green, red; a 4-byte entry's last byte is not read.
            h.palette[i] = uint32_t(uint8_t(f[at])) | uint32_t(uint8_t(f[at + 1])) << 8 |
                           uint32_t(uint8_t(f[at + 2])) << 16;
        }
    }
    // An offset equal to the file size passes; the decoders then find no data and leave the
    // picture as allocated.
    return h.offset <= f.size();
}

// Pixel (x, row from the bottom) of the picture, rows stored top-down.
struct target {
    argb_image& image;
    void set(int64_t x, int64_t row_from_bottom, uint32_t rgb)
    {
        if (x < 0 || x >= int64_t(image.width) || row_from_bottom < 0 || row_from_bottom >= int64_t(image.height))
            return;
        // In a picture 4 rows high, row 0 from the bottom lands in stored row 3. The alpha byte is
        // set to 0xFF for each pixel written.
        image.pixels[size_t(int64_t(image.height) - 1 - row_from_bottom) * image.width + size_t(x)] =
            rgb | 0xFF000000u;
    }
};

void decode_rows(std::string_view f, const header& h, target& t)
{
    // Rows are padded to 4 bytes: 5 pixels at 24 bits are 120 bits, (120 + 31) / 32 * 4 = 16
    // bytes.
    const uint64_t row_bytes = (uint64_t(h.width) * h.bit_count + 31) / 32 * 4;
    const channel r(h.masks[0]), g(h.masks[1]), b(h.masks[2]);
    for (int64_t y = 0; y < h.height; ++y) {
        const uint64_t at = h.offset + uint64_t(y) * row_bytes;
        // Returning is enough, because the rows after this one start even further on.
        if (at + row_bytes > f.size()) return;   // rows past the file stay black
        const int64_t from_bottom = h.top_down ? h.height - 1 - y : y;
        const uint8_t* row = reinterpret_cast<const uint8_t*>(f.data()) + at;
        for (int64_t x = 0; x < h.width; ++x) {
            uint32_t rgb;
            switch (h.bit_count) {
            // The leftmost pixel is in the highest bit, and in the 4-bit case in the high half of
            // the byte.
            case 1: rgb = h.palette[(row[x / 8] >> (7 - x % 8)) & 1]; break;
            case 4: rgb = h.palette[(row[x / 2] >> (x % 2 ? 0 : 4)) & 15]; break;
            case 8: rgb = h.palette[row[x]]; break;
            case 24: rgb = uint32_t(row[3 * x]) | uint32_t(row[3 * x + 1]) << 8 | uint32_t(row[3 * x + 2]) << 16; break;
            // Only 16 and 32 bits get here, as read_header refuses other depths; both go through
            // the channel masks.
            default: {
                const uint32_t v = h.bit_count == 16 ? uint32_t(row[2 * x]) | uint32_t(row[2 * x + 1]) << 8
                                                     : uint32_t(row[4 * x]) | uint32_t(row[4 * x + 1]) << 8 |
                                                           uint32_t(row[4 * x + 2]) << 16 | uint32_t(row[4 * x + 3]) << 24;
                rgb = r.get(v) << 16 | g.get(v) << 8 | b.get(v);
            }
            }
            t.set(x, from_bottom, rgb);
        }
    }
}

// RLE8 and RLE4: runs and absolute groups, each escape checked against the
// data left; a run past the line is cut, past the picture it ends decoding.
void decode_rle(std::string_view f, const header& h, target& t)
{
    const bool four = h.compression == bi_rle4;
    size_t at = h.offset;
    int64_t x = 0, y = 0;
    auto left = [&](size_t n) { return at + n <= f.size(); };
    // Each step takes a two-byte pair. The loop also ends when line ends or moves carry y past the
    // top row.
    while (left(2) && y < h.height) {
        const uint32_t count = uint8_t(f[at]);
        const uint32_t value = uint8_t(f[at + 1]);
        at += 2;
        if (count) {
            for (uint32_t i = 0; i < count; ++i, ++x) {
                // An RLE4 run alternates the two halves of its byte: count 3 with value 0x12 draws
                // the indexes 1, 2, 1.
                const uint32_t index = four ? (i % 2 ? value & 15 : value >> 4) : value;
                t.set(x, y, h.palette[index]);
            }
            continue;
        }
        if (value == 0) {   // end of line
            x = 0;
            ++y;
        } else if (value == 1) {   // end of picture
            return;
        } else if (value == 2) {   // move right and up
            if (!left(2)) return;
            // The offsets are unsigned, so the position only moves right and up; the pixels
            // skipped stay as allocated.
            x += uint8_t(f[at]);
            y += uint8_t(f[at + 1]);
            at += 2;
        } else {   // value pixels as they stand, padded to a 16-bit boundary
            const size_t bytes = four ? (value + 1) / 2 : value;
            // The padding byte is not asked for, so a last group without it is still drawn.
            if (!left(bytes)) return;
            for (uint32_t i = 0; i < value; ++i, ++x) {
                const uint8_t byte = uint8_t(f[at + (four ? i / 2 : i)]);
                t.set(x, y, h.palette[four ? (i % 2 ? byte & 15 : byte >> 4) : byte]);
            }
            // Five RLE4 pixels take 3 bytes and one of padding, so the next pair starts 4 bytes
            // on.
            at += bytes + (bytes & 1);
        }
    }
}

}  // namespace

bool decode_bmp(std::string_view file, argb_image& out)
{
    // Emptied first, so a refused header leaves the caller an empty picture.
    out = argb_image{};
    header h;
    if (!read_header(file, h)) return false;
    out.width = uint32_t(h.width);
    out.height = uint32_t(h.height);
    out.pixels.assign(size_t(out.width) * out.height, 0);
    target t{out};
    if (h.compression == bi_rle8 || h.compression == bi_rle4)
        decode_rle(file, h, t);
    else
        decode_rows(file, h, t);
    // Pixel data that ends early still counts as success; only the headers can make decoding fail.
    return true;
}

// Loads from a file at the picture's own size only: other image types, a wanted size or a missing
// lr_loadfromfile are refused. The first argument is not used.
hbitmap load_image_w(void*, const char16_t* name, uint32_t type, int32_t cx, int32_t cy, uint32_t flags)
{
    if (type != image_bitmap || !(flags & lr_loadfromfile) || cx != 0 || cy != 0 || !name) {
        win::set_last_error(win::error_invalid_parameter);
        return nullptr;
    }
    win::handle f = win::create_file_w(name, win::generic_read, win::file_share_read, nullptr, win::open_existing,
                                       0, nullptr);
    if (f == win::invalid_handle_value) return nullptr;
    std::string bytes;
    int64_t size = 0;
    // The cap of 1 << 28 bytes bounds the memory taken and lets the size fit the 32-bit count of
    // read_file.
    bool ok = win::get_file_size_ex(f, &size) && size >= 0 && size <= (int64_t(1) << 28);
    if (ok) {
        bytes.resize(size_t(size));
        uint32_t got = 0;
        // A read that brings fewer bytes than the size asked for counts as a failure.
        ok = win::read_file(f, bytes.data(), uint32_t(size), &got, nullptr) && got == uint32_t(size);
    }
    win::close_handle(f);
    argb_image image;
    if (!ok || !decode_bmp(bytes, image)) {
        // Set after close_handle, so this is the last error set here; a failed read and a refused
        // picture report the same code.
        win::set_last_error(error_invalid_data);
        return nullptr;
    }
    bitmap_rows rows;
    rows.width = int32_t(image.width);
    rows.height = int32_t(image.height);
    rows.bits.resize(image.pixels.size() * 4);
    for (uint32_t y = 0; y < image.height; ++y)   // the table keeps rows bottom-up
        std::memcpy(rows.bits.data() + size_t(image.height - 1 - y) * image.width * 4,
                    image.pixels.data() + size_t(y) * image.width, size_t(image.width) * 4);
    return insert_bitmap(std::move(rows));
}

}  // namespace gui
