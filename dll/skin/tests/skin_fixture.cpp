// skin_fixture.cpp: the skin tests' root, trace and picture files.
#include "dll/skin/tests/skin_fixture.h"

#include <fstream>
#include <sstream>

#include "common/digest/png.h"
#include "platform/gui/tests/le_bytes.h"
#include "platform/win32/path/current_dir.h"

namespace skin_test {

namespace {

using gui_test::put16;
using gui_test::put32;

// Builds BMP, TGA and PNG files in memory from 0xAARRGGBB pixels, and gives each test a skin
// folder as its current directory plus a captured trace. The BMP encoders produce their pixel data
// first, because the header needs its size, and then prepend the header. A test typically passes
// the encoded bytes to write(), then reads the outcome through cause() or message_boxes().
std::string bmp_header(const picture& p, uint32_t bits, uint32_t compression, bool top_down, size_t data_size)
{
    std::string h = "BM";
    put32(h, uint32_t(54 + data_size));
    put32(h, 0);
    put32(h, 54);
    put32(h, 40);
    put32(h, uint32_t(p.width));
    // A negative height marks the rows as stored top-down.
    put32(h, uint32_t(top_down ? -p.height : p.height));
    put16(h, 1);
    put16(h, bits);
    put32(h, compression);
    put32(h, uint32_t(data_size));
    for (int i = 0; i < 4; ++i) put32(h, 0);
    return h;
}

}  // namespace

std::string narrow(std::u16string_view s)
{
    // Converts unit by unit without decoding, so only ASCII text survives.
    return std::string(s.begin(), s.end());
}

std::u16string wide(std::string_view s)
{
    return std::u16string(s.begin(), s.end());
}

picture solid(int32_t width, int32_t height, uint32_t pixel)
{
    return picture{width, height, std::vector<uint32_t>(size_t(width) * size_t(height), pixel)};
}

std::string bmp24(const picture& p, bool top_down)
{
    // Rows are padded to a multiple of 4 bytes: width 2 needs 6 bytes and takes 8, width 4 needs
    // 12 and takes 12. The padding stays zero.
    const size_t row = (size_t(p.width) * 3 + 3) / 4 * 4;
    std::string data(row * size_t(p.height), '\0');
    for (int32_t y = 0; y < p.height; ++y) {
        const int32_t stored = top_down ? y : p.height - 1 - y;
        for (int32_t x = 0; x < p.width; ++x) {
            const uint32_t v = p.pixels[size_t(y) * size_t(p.width) + size_t(x)];
            char* at = &data[size_t(stored) * row + 3 * size_t(x)];
            at[0] = char(v & 0xFF);
            at[1] = char(v >> 8 & 0xFF);
            at[2] = char(v >> 16 & 0xFF);
        }
    }
    return bmp_header(p, 24, 0, top_down, data.size()) + data;
}

std::string bmp32(const picture& p, bool bit_fields)
{
    std::string data;
    for (int32_t y = p.height - 1; y >= 0; --y)
        for (int32_t x = 0; x < p.width; ++x) {
            const uint32_t v = p.pixels[size_t(y) * size_t(p.width) + size_t(x)];
            // Rotating moves alpha to the low byte: 0xAARRGGBB becomes 0xRRGGBBAA.
            put32(data, bit_fields ? (v << 8 | v >> 24) : v);
        }
    return bmp_header(p, 32, bit_fields ? 3 : 0, false, data.size()) + data;
}

std::string tga(const picture& p, uint32_t depth, bool top_down, const std::string& id)
{
    std::string t;
    // The length field is one byte, so an id may have at most 255 characters.
    t += char(id.size());
    t += char(0);
    t += char(2);
    t += std::string(9, '\0');
    put16(t, uint32_t(p.width));
    put16(t, uint32_t(p.height));
    t += char(depth);
    t += char(top_down ? 0x20 : 0);
    t += id;
    for (int32_t y = 0; y < p.height; ++y) {
        const int32_t from = top_down ? y : p.height - 1 - y;
        for (int32_t x = 0; x < p.width; ++x) {
            const uint32_t v = p.pixels[size_t(from) * size_t(p.width) + size_t(x)];
            // At 16 bits each colour keeps its top five bits and alpha is dropped: 0xFFFF8040
            // gives 31, 16 and 8, packed as 0x7E08.
            if (depth == 16)
                put16(t, (v >> 19 & 0x1F) << 10 | (v >> 11 & 0x1F) << 5 | (v >> 3 & 0x1F));
            else if (depth == 24)
                t += std::string{char(v & 0xFF), char(v >> 8 & 0xFF), char(v >> 16 & 0xFF)};
            else
                put32(t, v);
        }
    }
    return t;
}

std::string png(const picture& p)
{
    std::string out;
    cl::png_writer w;
    cl::png_encode_to(w, [&](const void* b, uint32_t n) { out.append(static_cast<const char*>(b), n); },
                      p.pixels.data(), uint32_t(p.width), p.height, false);
    return out;
}

skin_fixture::skin_fixture()
{
    folder = root.path() / "c" / "skins" / "test";
    std::filesystem::create_directories(folder);
    // The old directory is saved before the switch so that the destructor can restore it.
    win::get_current_directory_w(300, previous_dir);
    win::set_current_directory_w(u"C:\\skins\\test");
    cl::tracer_add(&cl::msg_tracer, &sink);
}

skin_fixture::~skin_fixture()
{
    // The sink writes into trace, so it is detached before the members are destroyed.
    cl::tracer_remove(&cl::msg_tracer, &sink);
    win::set_current_directory_w(previous_dir);
}

void skin_fixture::write(const std::string& name, const std::string& bytes)
{
    // The temporary stream closes at the end of this statement, so the file is complete on return.
    // Binary mode keeps newline bytes unchanged.
    std::ofstream(folder / name, std::ios::binary) << bytes;
}

std::string skin_fixture::message_boxes() const
{
    std::ifstream in(root.path() / "message_boxes.log");
    std::stringstream s;
    // Without a log file nothing is inserted and the result is empty.
    s << in.rdbuf();
    return s.str();
}

std::string skin_fixture::cause(const std::string& section) const
{
    const std::string head = "Cause: ";
    // The newlines on both sides make the whole name match, so "bar" does not find "bar2". The
    // search back from there picks the nearest cause: "Cause: no file", then "Section: bar" on the
    // next line, gives "no file".
    const size_t at = trace.find("\nSection: " + section + "\n");
    if (at == std::string::npos) return "";
    const size_t from = trace.rfind(head, at) + head.size();
    return trace.substr(from, at - from);
}

}  // namespace skin_test
