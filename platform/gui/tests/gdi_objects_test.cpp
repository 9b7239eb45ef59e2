// gdi_objects_test.cpp: icons extracted from files on the machine root, their
// information, bitmap copies as sections and the records that describe them.
#include "platform/gui/gdi_objects.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/gui/image_decode.h"
#include "platform/gui/shell_icons.h"
#include "platform/gui/tests/icon_fixtures.h"
#include "platform/machine/test_root.h"
#include "platform/win32/sync/win_error.h"

namespace {

// Builds icon and program files under the test root, loads icons from them or straight from
// memory, and reads their bitmaps back through the gui calls. The information call hands out a
// colour bitmap and a mask that are deleted apart from the icon, so a test that gets them releases
// three handles for one icon. Every test ends by comparing the object count with the one its
// fixture took at the start, so a handle left behind on a success or a failure path shows up
// there.
icon_test::image solid(uint32_t side, uint32_t colour)
{
    icon_test::image im;
    im.side = side;
    im.colour = [colour](uint32_t, uint32_t) { return colour; };
    // Column 0 alone is transparent, so a colour check has to read column 1 or later, and a mask
    // row starts with the bits 1000 0000.
    im.transparent = [](uint32_t x, uint32_t) { return x == 0; };
    return im;
}

class gdi_objects : public ::testing::Test {
protected:
    // Can be called repeatedly, since existing directories are accepted. The stream is a
    // temporary, so the file is closed before the return and can be loaded at once; binary mode
    // keeps the bytes unchanged.
    void write(const std::string& name, const std::string& bytes)
    {
        const auto dir = root.path() / "c" / "Program Files" / "Icons";
        std::filesystem::create_directories(dir);
        std::ofstream(dir / name, std::ios::binary) << bytes;
    }
    machine::test_root root;
    // Taken when the fixture is constructed, before the test body makes its first icon.
    uint32_t objects_before = gui::gdi_object_count();
};

TEST_F(gdi_objects, extracted_icons_give_their_bitmaps_as_sections)
{
    write("app.exe", icon_test::pe_file({{solid(32, 0xFF0000AA), solid(16, 0xFF0000BB)}}));
    write("pic.ico", icon_test::ico_file({solid(48, 0xFF0000CC)}));
    struct row {
        const char16_t* file;
        uint32_t large_colour, small_colour;
    };
    // The second path differs in case from the file written, so the lookup must ignore case. That
    // file holds one 48-pixel image, which has to serve both sizes, hence the same colour twice.
    const row rows[] = {{u"C:\\Program Files\\Icons\\app.exe", 0xFF0000AA, 0xFF0000BB},
                        {u"c:\\program files\\icons\\PIC.ICO", 0xFF0000CC, 0xFF0000CC}};
    for (const row& r : rows) {
        gui::hicon large = nullptr, small = nullptr;
        // The result counts icons, not handles: one icon gives 1 although both a large and a small
        // handle are filled.
        ASSERT_EQ(gui::extract_icon_ex_w(r.file, 0, &large, &small, 1), 1u);
        ASSERT_NE(large, nullptr);
        ASSERT_NE(small, nullptr);
        for (const auto& [icon, side, colour] : {std::tuple{large, 32u, r.large_colour},
                                                 std::tuple{small, 16u, r.small_colour}}) {
            gui::icon_info_ex info{};
            info.size = sizeof info;
            ASSERT_TRUE(gui::get_icon_info_ex_w(icon, &info));
            gui::bitmap bm{};
            ASSERT_EQ(gui::get_object_w(info.color, sizeof bm, &bm), int32_t(sizeof bm));
            EXPECT_EQ(bm.bits, nullptr);   // device-dependent until copied
            // Width and height 0 keep the source's size, so the copy is 32 or 16 pixels a side, as
            // checked below.
            void* copy = gui::copy_image(info.color, gui::image_bitmap, 0, 0, gui::lr_createdibsection);
            ASSERT_NE(copy, nullptr);
            ASSERT_EQ(gui::get_object_w(copy, sizeof bm, &bm), int32_t(sizeof bm));
            EXPECT_EQ(bm.width, int32_t(side));
            EXPECT_EQ(bm.height, int32_t(side));
            EXPECT_EQ(bm.bits_pixel, 32);
            ASSERT_NE(bm.bits, nullptr);
            // Index 1 is column 1 of the first stored row, the first opaque pixel; index 0 would
            // be transparent.
            EXPECT_EQ(static_cast<const uint32_t*>(bm.bits)[1], colour);
            void* mask = gui::copy_image(info.mask, gui::image_bitmap, 0, 0, gui::lr_createdibsection);
            ASSERT_EQ(gui::get_object_w(mask, sizeof bm, &bm), int32_t(sizeof bm));
            EXPECT_EQ(bm.bits_pixel, 1);
            // Bottom-up rows: the first byte of every row holds column 0's bit.
            EXPECT_EQ(static_cast<const uint8_t*>(bm.bits)[0], 0x80);
            for (void* b : {static_cast<void*>(info.color), static_cast<void*>(info.mask), copy, mask})
                EXPECT_TRUE(gui::delete_object(b));
            EXPECT_TRUE(gui::destroy_icon(icon));
        }
    }
    EXPECT_EQ(gui::gdi_object_count(), objects_before);
}

TEST_F(gdi_objects, files_without_icons_give_none)
{
    write("plain.exe", "MZ not really a program");
    // A directory with a program's name: a path that exists is not enough to give an icon.
    std::filesystem::create_directories(root.path() / "c" / "Program Files" / "Icons" / "folder.exe");
    // Besides plain, missing and directory names, the list has a path without a drive letter and
    // one that climbs above the drive's root.
    for (const char16_t* file : {u"C:\\Program Files\\Icons\\plain.exe", u"C:\\Program Files\\Icons\\missing.exe",
                                 u"C:\\Program Files\\Icons\\folder.exe", u"\\usr\\bin\\true", u"",
                                 u"C:\\..\\..\\etc\\passwd"}) {
        gui::hicon large = nullptr, small = nullptr;
        EXPECT_EQ(gui::extract_icon_ex_w(file, 0, &large, &small, 1), 0u);
        EXPECT_EQ(large, nullptr);
        EXPECT_EQ(small, nullptr);
    }
    EXPECT_EQ(gui::gdi_object_count(), objects_before);
}

TEST_F(gdi_objects, stale_and_foreign_handles_are_refused)
{
    gui::icon_image image;
    image.width = image.height = 2;
    image.pixels.assign(4, 0xFF000000u);
    image.mask.assign(4, 0);
    const gui::hicon icon = gui::create_icon(image);
    ASSERT_NE(icon, nullptr);
    gui::icon_info_ex info{};
    // One byte short on a live icon, so the size alone causes the refusal.
    info.size = sizeof info - 1;
    EXPECT_FALSE(gui::get_icon_info_ex_w(icon, &info));   // wrong record size
    EXPECT_FALSE(gui::delete_object(icon));               // an icon is no bitmap
    gui::bitmap bm{};
    EXPECT_EQ(gui::get_object_w(icon, sizeof bm, &bm), 0);
    EXPECT_EQ(gui::copy_image(icon, gui::image_bitmap, 0, 0, gui::lr_createdibsection), nullptr);
    // Succeeds only because the refused delete_object above left the icon alive; the second call
    // then meets a dead handle.
    EXPECT_TRUE(gui::destroy_icon(icon));
    EXPECT_FALSE(gui::destroy_icon(icon));
    // The right size again, so the next refusal comes from the destroyed handle.
    info.size = sizeof info;
    EXPECT_FALSE(gui::get_icon_info_ex_w(icon, &info));
    EXPECT_FALSE(gui::delete_object(nullptr));
    EXPECT_EQ(gui::gdi_object_count(), objects_before);
}

TEST_F(gdi_objects, icons_load_from_files_at_the_asked_size_and_never_from_resources)
{
    write("pic.ico", icon_test::ico_file({solid(48, 0xFF0000CC)}));
    write("bad.ico", "not an icon");
    // A side of 0 asks for the default size, and an error of 0 marks a row that must load.
    struct row {
        const char16_t* name;
        int32_t side;
        uint32_t flags, error;
    } rows[] = {
        {u"C:\\Program Files\\Icons\\pic.ico", 16, gui::lr_loadfromfile, 0},
        {u"C:\\Program Files\\Icons\\pic.ico", 0, gui::lr_loadfromfile, 0},
        {u"C:\\Program Files\\Icons\\none.ico", 0, gui::lr_loadfromfile, 2},
        {u"C:\\Program Files\\Icons\\bad.ico", 0, gui::lr_loadfromfile, gui::error_invalid_data},
        {u"IDR_0MAIN", 0, 0, gui::error_resource_data_not_found},
    };
    for (const row& r : rows) {
        gui::hicon icon = gui::load_image_icon_w(nullptr, r.name, r.side, r.side, r.flags);
        if (r.error) {
            EXPECT_EQ(icon, nullptr);
            // Read before another gui call could replace the error; a failed row has no handles to
            // release.
            EXPECT_EQ(win::get_last_error(), r.error);
            continue;
        }
        ASSERT_NE(icon, nullptr);
        gui::icon_info_ex info{};
        info.size = sizeof info;
        ASSERT_TRUE(gui::get_icon_info_ex_w(icon, &info));
        gui::bitmap bm{};
        ASSERT_EQ(gui::get_object_w(info.color, sizeof bm, &bm), int32_t(sizeof bm));
        // The file's only image is 48 pixels wide, so both results are scaled: 16 gives 16, and 0
        // gives 32.
        EXPECT_EQ(bm.width, r.side ? r.side : 32);
        for (void* b : {static_cast<void*>(info.color), static_cast<void*>(info.mask)}) EXPECT_TRUE(gui::delete_object(b));
        EXPECT_TRUE(gui::destroy_icon(icon));
    }
    EXPECT_EQ(gui::gdi_object_count(), objects_before);
}

}  // namespace
