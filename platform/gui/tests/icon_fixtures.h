// icon_fixtures.h: icon files built by tests: device-independent icon
// images, .ico files and minimal PE images whose resources hold icon groups.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace icon_test {

inline void put16(std::string& b, uint32_t v)
{
    b += char(v & 0xFF);
    b += char((v >> 8) & 0xFF);
}
inline void put32(std::string& b, uint32_t v)
{
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}
inline void set32(std::string& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) b[at + i] = char((v >> (8 * i)) & 0xFF);
}

// One icon image: side by side pixels of the given depth. colour(x, y) gives
// the BGRA pixel at 24 and 32 bits and the palette index below; transparent
// (x, y) sets the mask bit. Rows are given top-down and stored bottom-up.
struct image {
    uint32_t side = 16, bits = 32;
    std::function<uint32_t(uint32_t, uint32_t)> colour = [](uint32_t, uint32_t) { return 0xFF204080u; };
    std::function<bool(uint32_t, uint32_t)> transparent = [](uint32_t, uint32_t) { return false; };
    std::vector<uint32_t> palette;   // for 1, 4 and 8 bits
};

inline std::string dib(const image& im)
{
    std::string b;
    put32(b, 40);
    put32(b, im.side);
    put32(b, im.side * 2);
    put16(b, 1);
    put16(b, im.bits);
    put32(b, 0);
    put32(b, 0);
    put32(b, 0);
    put32(b, 0);
    put32(b, uint32_t(im.palette.size()));
    put32(b, 0);
    for (uint32_t c : im.palette) put32(b, c);
    const uint32_t stride = (im.side * im.bits + 31) / 32 * 4, mask_stride = (im.side + 31) / 32 * 4;
    for (uint32_t r = 0; r < im.side; ++r) {
        const uint32_t y = im.side - 1 - r;
        std::string row(stride, '\0');
        for (uint32_t x = 0; x < im.side; ++x) {
            const uint32_t c = im.colour(x, y);
            if (im.bits == 32) set32(row, x * 4, c);
            else if (im.bits == 24) row[x * 3] = char(c), row[x * 3 + 1] = char(c >> 8), row[x * 3 + 2] = char(c >> 16);
            else {
                const uint32_t bit = x * im.bits;
                row[bit / 8] = char(uint8_t(row[bit / 8]) | uint8_t(c << (8 - im.bits - bit % 8)));
            }
        }
        b += row;
    }
    for (uint32_t r = 0; r < im.side; ++r) {
        const uint32_t y = im.side - 1 - r;
        std::string row(mask_stride, '\0');
        for (uint32_t x = 0; x < im.side; ++x)
            if (im.transparent(x, y)) row[x / 8] = char(uint8_t(row[x / 8]) | (0x80 >> (x % 8)));
        b += row;
    }
    return b;
}

// The part of a directory entry that .ico files and icon groups share:
// sides, colours, planes, depth and size.
inline void entry_head(std::string& b, const image& im, uint32_t bytes)
{
    b += char(im.side & 0xFF);
    b += char(im.side & 0xFF);
    b += '\0';
    b += '\0';
    put16(b, 1);
    put16(b, im.bits);
    put32(b, bytes);
}

inline std::string ico_file(const std::vector<image>& images)
{
    std::string b;
    put16(b, 0);
    put16(b, 1);
    put16(b, uint32_t(images.size()));
    uint32_t offset = 6 + 16 * uint32_t(images.size());
    std::string data;
    for (const image& im : images) {
        const std::string d = dib(im);
        entry_head(b, im, uint32_t(d.size()));
        put32(b, offset);
        offset += uint32_t(d.size());
        data += d;
    }
    return b + data;
}

// A PE32+ image with one resource section: the icon groups in order, each a
// list of images; the icon images get the ids 1, 2, ... in order.
inline std::string pe_file(const std::vector<std::vector<image>>& groups)
{
    // type -> id -> data
    std::map<uint32_t, std::map<uint32_t, std::string>> res;
    uint32_t next_icon = 1, next_group = 100;
    for (const auto& g : groups) {
        std::string grp;
        put16(grp, 0);
        put16(grp, 1);
        put16(grp, uint32_t(g.size()));
        for (const image& im : g) {
            const std::string d = dib(im);
            entry_head(grp, im, uint32_t(d.size()));
            put16(grp, next_icon);
            res[3][next_icon++] = d;
        }
        res[14][next_group++] = grp;
    }
    constexpr uint32_t section_rva = 0x1000, raw_offset = 0x200;
    // Layout: root, type directories, language directories, data entries, data.
    uint32_t at = 16 + 8 * uint32_t(res.size());
    std::map<uint32_t, uint32_t> type_dir;
    for (auto& [type, ids] : res) type_dir[type] = at, at += 16 + 8 * uint32_t(ids.size());
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> lang_dir, data_entry, data_at;
    for (auto& [type, ids] : res)
        for (auto& [id, d] : ids) lang_dir[{type, id}] = at, at += 16 + 8;
    for (auto& [type, ids] : res)
        for (auto& [id, d] : ids) data_entry[{type, id}] = at, at += 16;
    for (auto& [type, ids] : res)
        for (auto& [id, d] : ids) data_at[{type, id}] = at, at += (uint32_t(d.size()) + 7) / 8 * 8;
    std::string sec(at, '\0');
    auto dir = [&](uint32_t offset, const std::vector<std::pair<uint32_t, uint32_t>>& entries) {
        set32(sec, offset + 12, uint32_t(entries.size()) << 16);   // no named entries, all by id
        for (size_t i = 0; i < entries.size(); ++i) {
            set32(sec, offset + 16 + 8 * i, entries[i].first);
            set32(sec, offset + 20 + 8 * i, entries[i].second);
        }
    };
    std::vector<std::pair<uint32_t, uint32_t>> types;
    for (auto& [type, ids] : res) types.push_back({type, 0x80000000u | type_dir[type]});
    dir(0, types);
    for (auto& [type, ids] : res) {
        std::vector<std::pair<uint32_t, uint32_t>> list;
        for (auto& [id, d] : ids) list.push_back({id, 0x80000000u | lang_dir[{type, id}]});
        dir(type_dir[type], list);
        for (auto& [id, d] : ids) {
            dir(lang_dir[{type, id}], {{1033, data_entry[{type, id}]}});
            set32(sec, data_entry[{type, id}], section_rva + data_at[{type, id}]);
            set32(sec, data_entry[{type, id}] + 4, uint32_t(d.size()));
            sec.replace(data_at[{type, id}], d.size(), d);
        }
    }
    std::string b(raw_offset, '\0');
    b[0] = 'M';
    b[1] = 'Z';
    set32(b, 60, 64);
    b.replace(64, 4, std::string("PE\0\0", 4));
    constexpr uint32_t coff = 68, opt = coff + 20, optional_size = 240;
    b[coff] = char(0x64), b[coff + 1] = char(0x86);   // x86-64
    b[coff + 2] = 1;                                  // one section
    b[coff + 16] = char(optional_size);
    b[opt] = char(0x0b), b[opt + 1] = 2;   // PE32+
    set32(b, opt + 108, 16);
    set32(b, opt + 112 + 16, section_rva);
    set32(b, opt + 112 + 20, uint32_t(sec.size()));
    const uint32_t table = opt + optional_size;
    b.replace(table, 5, ".rsrc");
    set32(b, table + 8, uint32_t(sec.size()));
    set32(b, table + 12, section_rva);
    set32(b, table + 16, uint32_t(sec.size()));
    set32(b, table + 20, raw_offset);
    return b + sec;
}

}  // namespace icon_test
