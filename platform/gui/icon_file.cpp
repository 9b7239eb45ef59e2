// icon_file.cpp: finds an icon group in a PE image's resource tree or an .ico
// file's directory, picks the image that fits the wanted side best and
// decodes its bitmap. Every offset, count and size read from the file is
// checked against the file and against fixed limits before it is used.
#include "platform/gui/icon_file.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace gui {

namespace {

constexpr uint32_t rt_icon = 3, rt_group_icon = 14;
// An image resource larger than this is not an icon we decode (a 512 by 512
// image at 32 bits with its mask is about 1.1 MB).
constexpr uint32_t max_image_bytes = 4u << 20;
constexpr uint32_t max_group_bytes = 6 + 14 * icon_max_entries;
constexpr uint32_t max_sections = 96;   // the image format's own limit

uint16_t u16(const std::string& b, size_t at) { return uint16_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8); }
uint32_t u32(const std::string& b, size_t at)
{
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
           uint32_t(uint8_t(b[at + 3])) << 24;
}

class file_view {
public:
    file_view(const icon_file_reader& read, uint64_t size) : read_at(read), size(size) {}
    bool get(uint64_t offset, uint32_t n, std::string& out) const
    {
        if (offset > size || n > size - offset) return false;
        out.clear();
        return read_at(offset, n, out) && out.size() == n;
    }

private:
    const icon_file_reader& read_at;
    uint64_t size;
};

// One candidate image of a group: its declared size and colour depth and
// where its bytes are.
struct candidate {
    uint32_t width, height, bits;
    uint64_t offset;
    uint32_t bytes;
};

// Exact fit first, then the nearest larger image (scaled down), then the
// nearest smaller one; among equal sizes the deeper colour.
bool better(const candidate& a, const candidate& b, uint32_t side)
{
    auto rank = [side](const candidate& c) {
        const uint32_t s = std::max(c.width, c.height);
        if (s == side) return std::pair<int, uint32_t>{0, 0};
        if (s > side) return std::pair<int, uint32_t>{1, s - side};
        return std::pair<int, uint32_t>{2, side - s};
    };
    const auto ra = rank(a), rb = rank(b);
    if (ra != rb) return ra < rb;
    return a.bits > b.bits;
}

// A DIB image as icons store it: the header's height covers the colour
// rows and the mask rows. Compressed (PNG) images are not decoded.
bool decode_dib(const std::string& d, icon_image& out)
{
    if (d.size() < 40) return false;
    const uint32_t header = u32(d, 0);
    const int32_t width = int32_t(u32(d, 4)), double_height = int32_t(u32(d, 8));
    const uint16_t bits = u16(d, 14);
    const uint32_t compression = u32(d, 16), colours_used = u32(d, 32);
    if (header < 40 || header > d.size()) return false;
    if (width <= 0 || double_height <= 0 || uint32_t(width) > icon_max_side) return false;
    const uint32_t w = uint32_t(width), h = uint32_t(double_height) / 2;
    if (h == 0 || h > icon_max_side) return false;
    if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32) return false;
    // Bit fields at 32 bits are taken as the usual blue-green-red order.
    if (compression != 0 && !(compression == 3 && bits == 32)) return false;
    uint64_t at = header;
    if (compression == 3 && header == 40) at += 12;   // the three masks follow a short header
    uint32_t palette_size = 0;
    if (bits <= 8) {
        palette_size = colours_used ? colours_used : 1u << bits;
        if (palette_size > (1u << bits)) palette_size = 1u << bits;
    }
    const uint64_t palette_at = at;
    at += uint64_t(palette_size) * 4;
    const uint64_t colour_stride = (uint64_t(w) * bits + 31) / 32 * 4, mask_stride = (uint64_t(w) + 31) / 32 * 4;
    const uint64_t colour_at = at, mask_at = at + colour_stride * h;
    // Some files leave the mask out; their pixels are then all opaque.
    if (mask_at > d.size()) return false;
    const bool has_mask = mask_at + mask_stride * h <= d.size();
    out.width = w;
    out.height = h;
    out.pixels.assign(size_t(w) * h, 0);
    out.mask.assign(size_t(w) * h, 0);
    for (uint32_t y = 0; y < h; ++y) {
        const uint32_t row = h - 1 - y;   // bottom-up in the file
        const size_t src = size_t(colour_at + colour_stride * y);
        for (uint32_t x = 0; x < w; ++x) {
            uint32_t p = 0;
            if (bits == 32) {
                p = u32(d, src + size_t(x) * 4);
            } else if (bits == 24) {
                const size_t o = src + size_t(x) * 3;
                p = uint32_t(uint8_t(d[o])) | uint32_t(uint8_t(d[o + 1])) << 8 | uint32_t(uint8_t(d[o + 2])) << 16;
            } else {
                const uint32_t bit = x * bits;
                const uint8_t byte = uint8_t(d[src + bit / 8]);
                const uint32_t index = (byte >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
                if (index < palette_size) p = u32(d, size_t(palette_at + uint64_t(index) * 4)) & 0xFFFFFFu;
            }
            out.pixels[size_t(row) * w + x] = p;
            if (has_mask) {
                const uint8_t m = uint8_t(d[size_t(mask_at + mask_stride * y + x / 8)]);
                out.mask[size_t(row) * w + x] = (m >> (7 - x % 8)) & 1;
            }
        }
    }
    return true;
}

// Nearest-neighbour scaling to side by side.
void scale(icon_image& image, uint32_t side)
{
    if (image.width == side && image.height == side) return;
    icon_image s;
    s.width = s.height = side;
    s.pixels.resize(size_t(side) * side);
    s.mask.resize(size_t(side) * side);
    for (uint32_t y = 0; y < side; ++y) {
        const uint32_t sy = uint32_t(uint64_t(y) * image.height / side);
        for (uint32_t x = 0; x < side; ++x) {
            const uint32_t sx = uint32_t(uint64_t(x) * image.width / side);
            s.pixels[size_t(y) * side + x] = image.pixels[size_t(sy) * image.width + sx];
            s.mask[size_t(y) * side + x] = image.mask[size_t(sy) * image.width + sx];
        }
    }
    image = std::move(s);
}

// Decodes the best candidate that decodes at all.
bool decode_best(const file_view& file, std::vector<candidate> list, uint32_t side, icon_image& out)
{
    std::stable_sort(list.begin(), list.end(), [side](const candidate& a, const candidate& b) {
        return better(a, b, side);
    });
    std::string bytes;
    for (const candidate& c : list) {
        if (c.bytes == 0 || c.bytes > max_image_bytes || !file.get(c.offset, c.bytes, bytes)) continue;
        if (!decode_dib(bytes, out)) continue;
        scale(out, side);
        return true;
    }
    return false;
}

uint32_t side_of(uint8_t declared) { return declared ? declared : 256; }

bool read_ico(const file_view& file, uint32_t index, uint32_t side, icon_image& out)
{
    std::string head;
    if (index != 0 || !file.get(0, 6, head)) return false;
    const uint32_t count = std::min<uint32_t>(u16(head, 4), icon_max_entries);
    std::string dir;
    if (count == 0 || !file.get(6, count * 16, dir)) return false;
    std::vector<candidate> list;
    for (uint32_t i = 0; i < count; ++i) {
        const size_t e = size_t(i) * 16;
        list.push_back({side_of(uint8_t(dir[e])), side_of(uint8_t(dir[e + 1])), u16(dir, e + 6), u32(dir, e + 12),
                        u32(dir, e + 8)});
    }
    return decode_best(file, std::move(list), side, out);
}

// The resource tree of a PE image, read through the section that holds it.
class pe_resources {
public:
    explicit pe_resources(const file_view& file) : file(file) {}

    bool open()
    {
        std::string b;
        if (!file.get(0, 64, b) || b[0] != 'M' || b[1] != 'Z') return false;
        const uint32_t pe = u32(b, 60);
        if (!file.get(pe, 24, b) || b.compare(0, 4, std::string("PE\0\0", 4)) != 0) return false;
        const uint32_t sections = u16(b, 6), optional_size = u16(b, 20);
        if (sections == 0 || sections > max_sections) return false;
        std::string opt;
        if (optional_size < 2 || !file.get(uint64_t(pe) + 24, optional_size, opt)) return false;
        const uint16_t magic = u16(opt, 0);
        const uint32_t count_at = magic == 0x10b ? 92 : magic == 0x20b ? 108 : 0;
        if (count_at == 0 || optional_size < count_at + 4) return false;
        const uint32_t directories = u32(opt, count_at);
        const uint32_t entry = count_at + 4 + 2 * 8;   // the resource table is directory 2
        if (directories < 3 || optional_size < entry + 8) return false;
        const uint32_t rva = u32(opt, entry), size = u32(opt, entry + 4);
        if (rva == 0 || size == 0) return false;
        std::string table;
        if (!file.get(uint64_t(pe) + 24 + optional_size, sections * 40, table)) return false;
        for (uint32_t i = 0; i < sections; ++i) {
            const size_t s = size_t(i) * 40;
            section sec{u32(table, s + 12), std::max(u32(table, s + 8), u32(table, s + 16)), u32(table, s + 20),
                        u32(table, s + 16)};
            this->sections.push_back(sec);
        }
        const std::optional<uint64_t> at = file_offset(rva, 16);
        if (!at) return false;
        root = *at;
        return true;
    }

    // The entries of the directory at `offset` (from the tree's start): name
    // or id and the offset of what it leads to, with the directory flag.
    struct entry {
        uint32_t name;
        uint32_t target;
    };
    bool directory(uint32_t offset, std::vector<entry>& out) const
    {
        std::string b;
        if (!file.get(root + offset, 16, b)) return false;
        const uint32_t count = std::min<uint32_t>(uint32_t(u16(b, 12)) + u16(b, 14), icon_max_entries * 4);
        if (!file.get(root + offset + 16, count * 8, b)) return false;
        out.clear();
        for (uint32_t i = 0; i < count; ++i) out.push_back({u32(b, i * 8), u32(b, i * 8 + 4)});
        return true;
    }

    // The data of the first leaf below a directory entry (the first language).
    bool leaf(uint32_t target, uint32_t max_bytes, uint64_t& offset, uint32_t& bytes) const
    {
        // Two levels at most remain below a named resource: name and language.
        for (int depth = 0; depth < 2 && (target & 0x80000000u); ++depth) {
            std::vector<entry> list;
            if (!directory(target & 0x7FFFFFFFu, list) || list.empty()) return false;
            target = list.front().target;
        }
        if (target & 0x80000000u) return false;
        std::string b;
        if (!file.get(root + target, 16, b)) return false;
        bytes = u32(b, 4);
        if (bytes == 0 || bytes > max_bytes) return false;
        const std::optional<uint64_t> at = file_offset(u32(b, 0), bytes);
        if (!at) return false;
        offset = *at;
        return true;
    }

    // The entries below the type directory of `type`.
    bool of_type(uint32_t type, std::vector<entry>& out) const
    {
        std::vector<entry> types;
        if (!directory(0, types)) return false;
        for (const entry& e : types)
            if (e.name == type && (e.target & 0x80000000u)) return directory(e.target & 0x7FFFFFFFu, out);
        return false;
    }

private:
    struct section {
        uint32_t rva, virtual_size, raw_offset, raw_size;
    };

    // The file offset of `n` bytes at an address of the loaded image, when
    // they lie in the raw data of one section.
    std::optional<uint64_t> file_offset(uint32_t rva, uint32_t n) const
    {
        for (const section& s : sections) {
            if (rva < s.rva || uint64_t(rva) - s.rva >= s.virtual_size) continue;
            const uint64_t inside = uint64_t(rva) - s.rva;
            if (inside + n > s.raw_size) return std::nullopt;
            return uint64_t(s.raw_offset) + inside;
        }
        return std::nullopt;
    }

    const file_view& file;
    std::vector<section> sections;
    uint64_t root = 0;
};

bool read_pe(const file_view& file, uint32_t index, uint32_t side, icon_image& out)
{
    pe_resources res(file);
    if (!res.open()) return false;
    std::vector<pe_resources::entry> groups, icons;
    if (!res.of_type(rt_group_icon, groups) || index >= groups.size()) return false;
    if (!res.of_type(rt_icon, icons)) return false;
    uint64_t at = 0;
    uint32_t bytes = 0;
    std::string group;
    if (!res.leaf(groups[index].target, max_group_bytes, at, bytes) || bytes < 6 || !file.get(at, bytes, group))
        return false;
    const uint32_t count = std::min<uint32_t>(u16(group, 4), (bytes - 6) / 14);
    std::vector<candidate> list;
    for (uint32_t i = 0; i < count; ++i) {
        const size_t e = 6 + size_t(i) * 14;
        const uint32_t id = u16(group, e + 12);
        for (const pe_resources::entry& icon : icons) {
            if (icon.name != id) continue;
            candidate c{side_of(uint8_t(group[e])), side_of(uint8_t(group[e + 1])), u16(group, e + 6), 0, 0};
            if (res.leaf(icon.target, max_image_bytes, c.offset, c.bytes)) list.push_back(c);
            break;
        }
    }
    return decode_best(file, std::move(list), side, out);
}

}  // namespace

bool read_file_icon(const icon_file_reader& read, uint64_t file_size, uint32_t index, uint32_t side,
                    icon_image& out)
{
    if (side == 0 || side > icon_max_side) return false;
    const file_view file(read, file_size);
    std::string head;
    if (!file.get(0, 4, head)) return false;
    if (head[0] == 'M' && head[1] == 'Z') return read_pe(file, index, side, out);
    // An .ico file: reserved 0, type 1.
    if (u16(head, 0) == 0 && u16(head, 2) == 1) return read_ico(file, index, side, out);
    return false;
}

bool read_file_icon(const std::string& file, uint32_t index, uint32_t side, icon_image& out)
{
    const icon_file_reader read = [&file](uint64_t offset, uint32_t size, std::string& out) {
        if (offset > file.size() || size > file.size() - offset) return false;
        out.assign(file, size_t(offset), size);
        return true;
    };
    return read_file_icon(read, file.size(), index, side, out);
}

}  // namespace gui
