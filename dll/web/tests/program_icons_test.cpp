// program_icons_test.cpp: "/stats/icon" through the running server: the icon
// of a program whose module is an icon file in this test process, the
// default pictures otherwise, and the cache per name and size.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "dll/web/tests/web_fixture.h"
#include "platform/gui/tests/icon_fixtures.h"

namespace {

using web_test::web_fixture;

struct png_image {
    uint32_t width = 0, height = 0;
    std::vector<uint32_t> rgba;   // red in the high byte, alpha in the low one
};

uint32_t be32(const std::string& b, size_t at)
{
    return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 8 |
           uint8_t(b[at + 3]);
}

// An 8-bit RGBA PNG without row filters, as the server writes them.
png_image decode(const std::string& png)
{
    png_image out;
    std::string idat;
    for (size_t at = 8; at + 12 <= png.size();) {
        const uint32_t length = be32(png, at);
        const std::string type = png.substr(at + 4, 4);
        if (type == "IHDR") out.width = be32(png, at + 8), out.height = be32(png, at + 12);
        if (type == "IDAT") idat += png.substr(at + 8, length);
        at += 12 + length;
    }
    std::string raw(size_t(out.height) * (1 + out.width * 4), '\0');
    uLongf raw_size = raw.size();
    EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(raw.data()), &raw_size,
                         reinterpret_cast<const Bytef*>(idat.data()), idat.size()),
              Z_OK);
    for (uint32_t y = 0; y < out.height; ++y)
        for (uint32_t x = 0; x < out.width; ++x) out.rgba.push_back(be32(raw, y * (1 + out.width * 4) + 1 + x * 4));
    return out;
}

std::string read_bytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A file of the test root mapped into this process, so that the process has
// a module of that name while the mapping lasts.
class mapped_module {
public:
    mapped_module(const std::filesystem::path& path, const std::string& bytes) : path(path), size(bytes.size())
    {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        view = fd < 0 ? MAP_FAILED : ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (fd >= 0) ::close(fd);
    }
    ~mapped_module() { unmap(); }
    void unmap()
    {
        if (view != MAP_FAILED) ::munmap(view, size);
        view = MAP_FAILED;
        std::filesystem::remove(path);
    }
    bool mapped() const { return view != MAP_FAILED; }

private:
    std::filesystem::path path;
    size_t size;
    void* view = MAP_FAILED;
};

icon_test::image solid(uint32_t side, uint32_t colour)
{
    icon_test::image im;
    im.side = side;
    im.colour = [colour](uint32_t, uint32_t) { return colour; };
    return im;
}

class program_icons : public web_fixture {};

// One test: the default pictures and the cache live as long as the library.
TEST_F(program_icons, icons_of_running_programs_else_the_default)
{
    start_server();
    // No default pictures yet: an empty PNG answer.
    web_test::reply r = get("/stats/icon?exe=");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "image/png");
    EXPECT_EQ(r.body, "");

    std::filesystem::create_directories(data_dir() / "pub" / "images");
    for (const char* name : {"program_icon.png", "program_icon_sm.png"})
        std::filesystem::copy_file(std::filesystem::path(PUB_IMAGES) / name, data_dir() / "pub" / "images" / name);
    const std::string large_default = read_bytes(data_dir() / "pub" / "images" / "program_icon.png");
    const std::string small_default = read_bytes(data_dir() / "pub" / "images" / "program_icon_sm.png");
    EXPECT_EQ(decode(large_default).width, 32u);
    EXPECT_EQ(decode(small_default).width, 16u);

    const std::string id = std::to_string(::getpid());
    const std::filesystem::path dir = root.path() / "c" / "Program Files" / ("Icon Test " + id);
    // A program with a 32-bit icon and a library-like module that is an
    // 8-bit .ico file without alpha whose left column is transparent.
    mapped_module program(dir / ("IconApp_" + id + ".exe"),
                          icon_test::pe_file({{solid(32, 0xFF1020AA), solid(16, 0xFF1020BB)}}));
    icon_test::image paletted = solid(32, 1);
    paletted.bits = 8;
    paletted.palette = {0x000000, 0x00336699};
    paletted.transparent = [](uint32_t x, uint32_t) { return x == 0; };
    mapped_module library(dir / ("icons_" + id + ".ico"), icon_test::ico_file({paletted}));
    ASSERT_TRUE(program.mapped());
    ASSERT_TRUE(library.mapped());

    struct row {
        std::string query, body;
    };
    const row defaults[] = {{"exe=", large_default},
                            {"exe=&small=1", small_default},
                            {"exe=nosuch_" + id + ".exe", large_default},
                            {"exe=nosuch_" + id + ".exe&small=1", small_default},
                            {"exe=nosuch_" + id + ".exe&small=true", large_default}};
    for (const row& d : defaults) {
        r = get("/stats/icon?" + d.query);
        EXPECT_EQ(r.status, 200) << d.query;
        EXPECT_EQ(r.header("Content-Type"), "image/png") << d.query;
        EXPECT_EQ(r.body, d.body) << d.query;
    }

    struct icon_row {
        std::string query;
        uint32_t side, first_pixel, second_pixel;
    };
    const icon_row icons[] = {
        {"exe=iconapp_" + id + ".exe", 32, 0x1020AAFF, 0x1020AAFF},
        {"exe=IconApp_" + id + ".exe&small=1", 16, 0x1020BBFF, 0x1020BBFF},
        // The mask gives the icon without alpha its transparency.
        {"exe=icons_" + id + ".ico", 32, 0x33669900, 0x336699FF},
    };
    std::vector<std::string> bodies;
    for (const icon_row& i : icons) {
        r = get("/stats/icon?" + i.query);
        EXPECT_EQ(r.header("Content-Type"), "image/png") << i.query;
        const png_image png = decode(r.body);
        EXPECT_EQ(png.width, i.side) << i.query;
        EXPECT_EQ(png.height, i.side) << i.query;
        ASSERT_EQ(png.rgba.size(), size_t(i.side) * i.side) << i.query;
        EXPECT_EQ(png.rgba[0], i.first_pixel) << i.query;
        EXPECT_EQ(png.rgba[1], i.second_pixel) << i.query;
        bodies.push_back(r.body);
    }

    // With the modules gone, the cached icons are still served, under any
    // case of the name; a size never asked for is not cached.
    program.unmap();
    library.unmap();
    const row cached[] = {{"exe=ICONAPP_" + id + ".EXE", bodies[0]},
                          {"exe=iconapp_" + id + ".exe&small=1", bodies[1]},
                          {"exe=ICONS_" + id + ".ico", bodies[2]},
                          {"exe=icons_" + id + ".ico&small=1", small_default}};
    for (const row& c : cached) EXPECT_EQ(get("/stats/icon?" + c.query).body, c.body) << c.query;
}

}  // namespace
