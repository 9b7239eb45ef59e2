// skin_fixture.h: the skin tests' machine root with a skin folder as the
// current directory, the trace they read, and small picture files made on
// the spot (BMP, TGA, PNG).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/trace/string_trace.h"
#include "platform/machine/test_root.h"

namespace skin_test {

std::string narrow(std::u16string_view s);
std::u16string wide(std::string_view s);

// Pixels are 0xAARRGGBB, rows top-down.
struct picture {
    int32_t width = 0, height = 0;
    std::vector<uint32_t> pixels;
    uint32_t& at(int32_t x, int32_t y) { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
};
picture solid(int32_t width, int32_t height, uint32_t pixel);

// 24 bits (alpha dropped) or 32 bits, bottom-up unless top_down; bit fields
// (compression 3) store a, b, g, r.
std::string bmp24(const picture& p, bool top_down = false);
std::string bmp32(const picture& p, bool bit_fields);
// Uncompressed (type 2) at 16, 24 or 32 bits, bottom-up unless top_down.
std::string tga(const picture& p, uint32_t depth, bool top_down = false, const std::string& id = "");
std::string png(const picture& p);

class skin_fixture : public ::testing::Test {
protected:
    skin_fixture();
    ~skin_fixture() override;

    // Writes a file into the skin folder (the current directory).
    void write(const std::string& name, const std::string& bytes);
    std::string message_boxes() const;
    // The cause the trace reports for a section, "" when none.
    std::string cause(const std::string& section) const;

    machine::test_root root;
    std::filesystem::path folder;     // host path of C:\skins\test
    std::string trace;
    cl::string_trace sink{&trace};

private:
    char16_t previous_dir[300] = {};
};

}  // namespace skin_test
