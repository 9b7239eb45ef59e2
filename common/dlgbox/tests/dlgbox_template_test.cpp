// dlgbox_template_test.cpp: the record sizes and fields of the in-memory
// dialog template, the header's layout and alignment, rebuilding and reset.
#include "common/dlgbox/dlgbox_template.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

uint16_t u16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t u32(const uint8_t* p) { return u16(p) | uint32_t(u16(p + 2)) << 16; }

TEST(dlgbox_template, record_sizes_follow_the_text_with_padding)
{
    struct row {
        std::u16string text;
        size_t size;
    };
    for (const row& r : {row{u"", 28}, row{u"a", 28}, row{u"ab", 32}, row{u"abc", 32}}) {
        cl::dlgbox_template t(10, 10);
        ASSERT_TRUE(t.add_static(0x80, 1, 2, 3, 4, 5, r.text));
        size_t size = 0;
        const uint8_t* b = t.build(&size);
        ASSERT_NE(b, nullptr);
        size_t header = 22 + 2 + 2 + 2 * (t.font_name.size() + 1);
        header = (header + 3) & ~size_t(3);
        EXPECT_EQ(size - header, r.size) << std::string(r.text.begin(), r.text.end());
        const uint8_t* item = b + header;
        EXPECT_EQ(u32(item), 0x40000080u);
        EXPECT_EQ(u32(item + 4), 0u);
        EXPECT_EQ(u16(item + 8), 1);
        EXPECT_EQ(u16(item + 14), 4);
        EXPECT_EQ(u16(item + 16), 5);
        EXPECT_EQ(u16(item + 18), 0xFFFF);
        EXPECT_EQ(u16(item + 20), 0x0082);
        EXPECT_EQ(u16(b + 8), 1) << "item count";
    }
}

TEST(dlgbox_template, progress_bar_carries_its_class_name_and_ordinal_title)
{
    cl::dlgbox_template t(0, 0);
    ASSERT_TRUE(t.add_progress_bar(0x10000000, 22, 11, 273, 14, 769));
    size_t size = 0;
    const uint8_t* b = t.build(&size);
    const uint8_t* item = b + size - 60;   // 18 + 36 (class) + 4 (title) + 2 = 60
    EXPECT_EQ(u32(item), 0x50000000u);
    const std::u16string cls = u"msctls_progress32";
    for (size_t i = 0; i < cls.size(); ++i) EXPECT_EQ(u16(item + 18 + 2 * i), cls[i]);
    EXPECT_EQ(u16(item + 18 + 34), 0);
    EXPECT_EQ(u16(item + 54), 0xFFFF);
    EXPECT_EQ(u16(item + 56), 0);
    EXPECT_EQ(u16(item + 58), 0);
}

TEST(dlgbox_template, header_and_first_item_are_aligned_for_any_title)
{
    for (std::u16string title : {u"", u"a", u"ab", u"abc", u"abcd"}) {
        cl::dlgbox_template t(200, 100);
        t.set_title(title);
        t.add_button(0x10010000, 0, 0, 50, 14, 1, u"OK");
        size_t size = 0;
        const uint8_t* b = t.build(&size);
        EXPECT_EQ(u32(b), 0x90C808C0u);
        EXPECT_EQ(u16(b + 14), 200);
        EXPECT_EQ(u16(b + 16), 100);
        EXPECT_EQ(u16(b + 18), 0);
        EXPECT_EQ(u16(b + 20), 0);
        size_t at = 22 + 2 * (title.size() + 1);
        EXPECT_EQ(u16(b + at), 8) << "point size";
        at += 2 + 2 * (t.font_name.size() + 1);
        at = (at + 3) & ~size_t(3);
        EXPECT_EQ(size, at + 32);
        EXPECT_EQ(u16(b + at + 20), 0x0080) << "button atom after the padding";
    }
}

TEST(dlgbox_template, rebuild_gives_a_fresh_equal_buffer_and_reset_starts_over)
{
    cl::dlgbox_template t(30, 40);
    EXPECT_EQ(t.font_name, cl::font_family_installed(u"Tahoma") ? u"Tahoma" : u"MS Sans Serif");
    t.add_edit(0, 0, 0, 1, 1, 7, u"text");
    size_t a = 0, b = 0;
    std::vector<uint8_t> first;
    const uint8_t* p = t.build(&a);
    first.assign(p, p + a);
    const uint8_t* q = t.build(&b);
    ASSERT_EQ(a, b);
    EXPECT_EQ(std::memcmp(first.data(), q, a), 0);

    t.reset();
    EXPECT_EQ(t.cx, 0);
    EXPECT_EQ(t.cy, 0);
    EXPECT_EQ(t.item_count, 0);
    t.build(&a);
    EXPECT_EQ(a % 4, 0u);
    EXPECT_EQ(a, ((26 + 2 * (t.font_name.size() + 1)) + 3) & ~size_t(3));
}

}  // namespace
