// bitmap_file.cpp: the BMP and TGA reader and the preparation of loaded
// pictures. Every size is checked against the file before a pixel is read
// and bounded before the pixels are allocated.
#include "dll/skin/bitmap_file.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/file/files.h"
#include "common/format/format.h"
#include "common/strutil/edit.h"
#include "common/strutil/path.h"
#include "common/trace/tracer.h"
#include "platform/gui/dialog.h"
#include "platform/gui/image_decode.h"
#include "platform/gui/memory_dc.h"
#include "platform/win32/sync/wait.h"
#include "platform/win32/sync/win_error.h"

namespace skin {

namespace {

constexpr uint64_t max_file_size = 134217728;   // 128 MiB

// Little-endian, without a bounds check: the caller must know that the bytes are there. The cast
// to uint8_t keeps a byte of 0x80 or more from being sign-extended.
uint32_t u16_at(const std::string& f, size_t at)
{
    return uint32_t(uint8_t(f[at])) | uint32_t(uint8_t(f[at + 1])) << 8;
}

uint32_t u32_at(const std::string& f, size_t at)
{
    return u16_at(f, at) | u16_at(f, at + 2) << 16;
}

std::string narrow(std::u16string_view s)
{
    return cl::format("%s", std::u16string(s));
}

// Decodes 24 and 32 bits itself and hands lower depths to low_depth. A header field beyond the end
// of a short file reads as 0, and the size checks below then refuse the file. Rows are kept in
// file order, with bottom_up telling the caller to turn them.
bool read_bmp(canvas& c, const std::string& f, std::u16string_view file, bool& bottom_up,
              const low_depth_reader& low_depth)
{
    const uint64_t size = f.size();
    const uint32_t offset = size >= 14 ? u32_at(f, 10) : 0;
    const int32_t width = size >= 26 ? int32_t(u32_at(f, 18)) : 0;
    const int32_t height = size >= 26 ? int32_t(u32_at(f, 22)) : 0;
    const uint32_t bits = size >= 30 ? u16_at(f, 28) : 0;
    const uint32_t compression = size >= 34 ? u32_at(f, 30) : 0;
    // Widened before the sign is changed, because the lowest 32-bit height has no positive
    // counterpart. A negative height means that the rows are stored from the top.
    const int64_t rows = height < 0 ? -int64_t(height) : height;
    c.has_alpha = bits == 32;
    if (bits >= 24) {
        // Rows are padded to four bytes; the file must hold every one of them.
        const uint64_t row_bytes = (uint64_t(width < 0 ? 0 : width) * bits + 31) / 32 * 4;
        // Five pixels of 24 bits are 15 bytes and take a row of 16. The dimensions are bounded
        // before the row size is multiplied by the row count, and the vector below is only sized
        // once the file is known to hold all rows.
        if (size < 34 || (bits != 24 && bits != 32) || !gui::image_size_allowed(uint64_t(std::max(width, 0)), rows) ||
            size < row_bytes * uint64_t(rows) + offset || (compression != 0 && compression != 3)) {
            cl::trace_msg(cl::format("Bitmap header invalid [%?] (%? %? %? %? %? %? %?)\n", narrow(file), offset, bits,
                                     height, width, size, compression, bits));
            return false;
        }
        bottom_up = height > 0;
        std::vector<uint32_t> pixels(size_t(width) * size_t(rows));
        for (int64_t y = 0; y < rows; ++y) {
            const uint8_t* row = reinterpret_cast<const uint8_t*>(f.data()) + offset + uint64_t(y) * row_bytes;
            uint32_t* out = pixels.data() + size_t(y) * size_t(width);
            for (int32_t x = 0; x < width; ++x) {
                if (bits == 24) {
                    // The file stores blue, green, red. There is no alpha byte, so the pixel is
                    // made opaque.
                    out[x] = 0xFF000000u | uint32_t(row[3 * x + 2]) << 16 | uint32_t(row[3 * x + 1]) << 8 | row[3 * x];
                } else {
                    // Copied bytewise because a row may start at an unaligned offset. With bit
                    // fields the bytes 80 10 20 30 (hex) read as 0x30201080 and rotate to
                    // 0x80302010; without them the word is already in ARGB order.
                    uint32_t w;
                    std::memcpy(&w, row + 4 * size_t(x), 4);
                    // Bit fields hold alpha in the first byte: a, b, g, r.
                    out[x] = compression == 3 ? (w >> 8 | w << 24) : w;
                }
            }
        }
        c.adopt(std::move(pixels), width, int32_t(rows));
        c.has_alpha = bits == 32;
        return true;
    }
    // Uncompressed rows of fewer bits must be in the file as well: a header
    // alone would make a picture of zeros as large as it claims (16 million
    // pixels for a few dozen bytes), built while a remote skin's load holds
    // the service's skin lock.
    if (compression == 0 || compression == 3) {
        const uint64_t row_bytes = (uint64_t(width < 0 ? 0 : width) * bits + 31) / 32 * 4;
        if (size < 34 || size < row_bytes * uint64_t(rows) + offset) {
            cl::trace_msg(cl::format("Bitmap header invalid [%?] (%? %? %? %? %? %? %?)\n", narrow(file), offset, bits,
                                     height, width, size, compression, bits));
            return false;
        }
    }
    std::vector<uint32_t> pixels = low_depth(width, int32_t(rows));
    if (pixels.empty()) {
        cl::trace_msg(cl::format("Unable to load win bitmap [%s]\n", narrow(file)));
        return false;
    }
    // An alpha byte of 0 would make load_gdiplus_bitmap take the pixel for invisible, so every
    // pixel is made opaque here.
    for (uint32_t& p : pixels) p |= 0xFF000000u;
    c.adopt(std::move(pixels), width, int32_t(rows));
    c.has_alpha = false;
    // load_win_bitmap asks for its rows from the top, so they must not be turned again, whatever
    // the sign of the header's height.
    bottom_up = false;
    return true;
}

// Takes whatever does not start with "BM", since a TGA has no signature at its start. The header
// fields are therefore the only test of the format, and they are checked before the size.
bool read_tga(canvas& c, const std::string& f, std::u16string_view file, bool& bottom_up, bool error_boxes)
{
    const size_t size = f.size();
    // Reads beyond the end give 0, so the header can be picked apart before the length is checked
    // and pixel_at needs no check of its own.
    auto byte = [&](size_t at) { return at < size ? uint32_t(uint8_t(f[at])) : 0u; };
    const uint32_t id_length = byte(0), map_type = byte(1), type = byte(2);
    const uint32_t width = byte(12) | byte(13) << 8, height = byte(14) | byte(15) << 8;
    const uint32_t depth = byte(16), descriptor = byte(17);
    const char16_t* problem = nullptr;
    if (map_type != 0) problem = u"Unsupported TGA format: ColorMapType must be 0";
    else if ((type == 2 || type == 10) && depth != 16 && depth != 24 && depth != 32)
        problem = u"Unsupported TGA format: Pixeldepth must be 16, 24 or 32";
    else if (type != 2 && type != 10) problem = u"Unsupported TGA format: ImageType must be 2 or 10 (RLE)";
    if (problem) {
        // No one can answer a box in the service or for a remote skin.
        if (error_boxes) {
            const std::u16string caption(file);
            gui::message_box_w(nullptr, problem, caption.c_str(), gui::mb_ok | gui::mb_iconerror | gui::mb_taskmodal);
        }
        cl::trace_msg(cl::format("TGA format error [%s] %i %i %i\n", narrow(file), map_type, type, depth));
        return false;
    }
    // The pixels follow the 18 header bytes and the id text; an id of 5 bytes puts them at 23. No
    // colour map lies between, as map_type is 0 here.
    const uint64_t data = 18 + id_length;
    if (size < 18 || !gui::image_size_allowed(width, height) ||
        (type == 2 && uint64_t(width) * height * 4 + data > size)) {
        cl::trace_msg(cl::format("TGA size error [%s] %i %i %i %i\n", narrow(file), uint32_t(data), width, height,
                                 uint32_t(size)));
        return false;
    }
    // Bit 0x20 of the descriptor says that the first row is the top one; without it the rows run
    // upwards.
    bottom_up = !(descriptor & 0x20);
    const uint32_t step = depth / 8;
    auto pixel_at = [&](size_t at) -> uint32_t {
        if (depth == 16) {
            const uint32_t w = byte(at) | byte(at + 1) << 8;
            // Each 5-bit channel moves to the top of its byte and the low three bits stay 0, so
            // 0x7FFF becomes 0xFFF8F8F8. The sixteenth bit is ignored.
            return 0xFF000000u | ((w >> 10) & 0x1F) << 19 | ((w >> 5) & 0x1F) << 11 | (w & 0x1F) << 3;
        }
        const uint32_t a = depth == 32 ? byte(at + 3) : 255;
        return a << 24 | byte(at + 2) << 16 | byte(at + 1) << 8 | byte(at);
    };
    const size_t count = size_t(width) * height;
    // Filled with 0, so pixels that a truncated run-length file never reaches stay transparent.
    std::vector<uint32_t> pixels(count, 0);
    size_t at = size_t(data);
    if (type == 2) {
        for (size_t i = 0; i < count; ++i, at += step) pixels[i] = pixel_at(at);
    } else {
        // Packets until the picture is full; one that runs past the picture
        // is cut, one that runs past the file ends the decoding.
        size_t i = 0;
        while (i < count && at < size) {
            const uint32_t h = byte(at++);
            // The low seven bits hold the count less one, the top bit selects a repeat: 0x83
            // repeats the next pixel four times, 0x03 is followed by four separate pixels.
            const size_t n = std::min<size_t>((h & 0x7F) + 1, count - i);
            if (h & 0x80) {
                if (at + step > size) break;
                const uint32_t p = pixel_at(at);
                at += step;
                std::fill_n(pixels.begin() + ptrdiff_t(i), n, p);
                i += n;
            } else {
                for (size_t k = 0; k < n && at + step <= size; ++k, at += step) pixels[i++] = pixel_at(at);
                // Fewer bytes than one pixel remain, so no further packet could add anything.
                if (at + step > size && i < count) break;
            }
        }
    }
    c.adopt(std::move(pixels), int32_t(width), int32_t(height));
    c.has_alpha = depth == 32;
    return true;
}

}  // namespace

// A failed attempt is followed by a wait of 1500, 1933 or 2875 milliseconds, so a file that never
// loads holds the caller for about 6.3 seconds. When it comes through bitmap_cache::load, the
// cache lock is held all that time.
std::vector<uint32_t> load_win_bitmap(std::u16string_view file, int32_t width, int32_t height)
{
    static const uint32_t extra_wait[] = {0, 433, 1375};
    const std::u16string name(file);
    for (uint32_t attempt = 0; attempt < 3; ++attempt) {
        const gui::hbitmap b = gui::load_image_w(nullptr, name.c_str(), gui::image_bitmap, 0, 0, gui::lr_loadfromfile);
        if (b) {
            std::vector<uint32_t> pixels;
            const gui::hdc dc = gui::create_compatible_dc(nullptr);
            const gui::hgdiobj previous = gui::select_object(dc, b);
            gui::bitmap_info_header header;
            header.width = width;
            // The negative height makes GDI deliver the rows from the top.
            header.height = -height;
            // The dimensions come from the caller's reading of the header and are bounded before
            // the allocation. Refused ones return an empty vector at once, without another
            // attempt.
            if (width > 0 && height > 0 && gui::image_size_allowed(uint64_t(width), uint64_t(height))) {
                pixels.resize(size_t(width) * size_t(height));
                if (gui::get_di_bits(dc, b, 0, uint32_t(height), pixels.data(), &header, gui::dib_rgb_colors) !=
                    height)
                    pixels.clear();
            }
            // GDI does not delete a bitmap that is still selected, so the old one goes back first.
            gui::select_object(dc, previous);
            gui::delete_dc(dc);
            gui::delete_object(b);
            return pixels;
        }
        cl::trace_msg(cl::format("loadimage %? failed, error=%?\n", narrow(file), win::get_last_error()));
        win::sleep(1500 + extra_wait[attempt]);
    }
    return {};
}

bool load_bitmap_file(canvas& c, std::u16string_view file, bool& bottom_up, bool error_boxes)
{
    std::string f;
    cl::read_file(file, f, max_file_size);
    bottom_up = false;
    c.has_alpha = false;
    // Emptiness is the test for failure, not read_file's result, so an empty file is refused here
    // as well.
    if (f.empty()) {
        cl::trace_msg(cl::format("Unable to load bitmap [%s]\n", narrow(file)));
        return false;
    }
    return read_bitmap_bytes(c, f, file, bottom_up, error_boxes,
                             [&](int32_t w, int32_t h) { return load_win_bitmap(file, w, h); });
}

// The content decides, not the extension: a file named .tga that starts with "BM" is read as a
// BMP.
bool read_bitmap_bytes(canvas& c, const std::string& f, std::u16string_view file, bool& bottom_up, bool error_boxes,
                       const low_depth_reader& low_depth)
{
    bottom_up = false;
    c.has_alpha = false;
    if (f.size() >= 2 && f[0] == 'B' && f[1] == 'M') return read_bmp(c, f, file, bottom_up, low_depth);
    return read_tga(c, f, file, bottom_up, error_boxes);
}

// The steps depend on their order: the transparent colour is compared with the colours of the
// file, so it comes before the transforms, and both need straight colours, so premultiplying comes
// last.
bool load_gdiplus_bitmap(canvas& c, std::u16string_view file, const draw_params& p, uint32_t transparent_color,
                         bool error_boxes)
{
    const std::u16string ext = cl::to_lower_w(cl::path_ext(file));
    bool bottom_up = false;
    if (ext == u"bmp" || ext == u"tga") {
        if (!load_bitmap_file(c, file, bottom_up, error_boxes)) return false;
    } else {
        std::string f;
        gui::argb_image image;
        if (!cl::read_file(file, f, max_file_size) || !gui::decode_image(f, image)) {
            cl::trace_msg(cl::format("Unable to load gdi+ bitmap [%s]\n", narrow(file)));
            return false;
        }
        c.adopt(std::move(image.pixels), int32_t(image.width), int32_t(image.height));
        c.has_alpha = true;
    }
    const size_t n = c.pixel_count();
    uint32_t* px = c.pixels;
    bool partial = false;
    for (size_t i = 0; i < n; ++i) {
        // Only the colour is compared, so 0x80FF00FF also matches 0xFF00FF. A transparent_color
        // with a bit set in the top byte matches no pixel.
        if ((px[i] & 0xFFFFFF) == transparent_color) px[i] = 0;
        const uint32_t a = px[i] >> 24;
        if (a > 0 && a < 255) partial = true;
    }
    // Without partly transparent pixels the picture can be copied instead of blended. Pixels of
    // alpha 0 may remain although has_alpha is false; canvas::copy_rect skips them.
    if (!partial || !c.has_alpha) {
        c.has_alpha = false;
        for (size_t i = 0; i < n; ++i)
            if (px[i] >> 24) px[i] |= 0xFF000000u;
    }
    if (!p.transforms.empty()) c.apply_transforms(p.transforms);
    // Swaps rows from both ends towards the middle: with five rows 0 and 4, then 1 and 3, while
    // row 2 stays.
    if (bottom_up)
        for (int32_t top = 0, bottom = c.height - 1; top < bottom; ++top, --bottom)
            std::swap_ranges(px + size_t(top) * c.width, px + size_t(top + 1) * c.width, px + size_t(bottom) * c.width);
    for (size_t i = 0; i < n; ++i) px[i] = premultiply(px[i]);
    return true;
}

}  // namespace skin
