// page_template_test.cpp: the wizard page template byte for byte against a
// template written out by hand, and its initial state after a refill.
#include "installer/wizard/page_template.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/gui/dialog_template.h"

namespace {

// Checks `cl::proppage_template` from both sides. One test builds a template with three items and
// compares it with a byte vector that `bytes` puts together field by field through chained calls,
// then has `gui::read_dialog_template` parse the same buffer. The others reset a filled template
// through its base class, and cut a built one short at each length to see the reader refuse it.
// The pointer from `build` is used while its template is still in scope.
class bytes {
public:
    // Low byte first, so 0x0085 is stored as 85 00. Signed coordinates from `item` convert modulo
    // 65536 on the way in.
    bytes& u16(uint16_t v)
    {
        b.push_back(uint8_t(v));
        b.push_back(uint8_t(v >> 8));
        return *this;
    }
    // Low word first: 0x80C808C8 ends up as C8 08 C8 80.
    bytes& u32(uint32_t v) { return u16(uint16_t(v)).u16(uint16_t(v >> 16)); }
    bytes& text(std::u16string_view s)
    {
        for (char16_t c : s) u16(c);
        return u16(0);
    }
    // Alignment counts from the start of `b`, so the template has to begin at offset 0. In the
    // first test the head ends at 62 bytes and is filled to 64.
    bytes& pad()
    {
        while (b.size() % 4) b.push_back(0);
        return *this;
    }
    // The fixed head of an item record: style with WS_CHILD, no extended
    // style, place and id.
    bytes& item(uint32_t style, int16_t x, int16_t y, int16_t cx, int16_t cy, uint16_t id)
    {
        return u32(style | 0x40000000).u32(0).u16(x).u16(y).u16(cx).u16(cy).u16(id);
    }
    std::vector<uint8_t> b;
};

TEST(page_template, equals_the_template_written_out_by_hand)
{
    cl::proppage_template t;
    t.set_size(317, 143);
    t.set_title(u"Setup");
    ASSERT_TRUE(t.add_combobox(0x10210103, 125, 160, 80, 60, 257));
    ASSERT_TRUE(t.add_syslink(0x10000000, 131, 64, 179, 72, 262, u"<a>x</a>"));
    ASSERT_TRUE(t.add_static(0x10000080, 115, 8, 195, 24, 256, u"Hello"));

    bytes want;
    want.u32(0x80C808C8).u32(0).u16(3).u16(0).u16(0).u16(317).u16(143).u16(0).u16(0).text(u"Setup");
    want.u16(8).text(u"MS Shell Dlg").pad();
    // 0xFFFF announces an ordinal instead of a string, here first for the class and then for the
    // title. The last zero word is the length of the creation data.
    want.item(0x10210103, 125, 160, 80, 60, 257).u16(0xFFFF).u16(0x0085).u16(0xFFFF).u16(0).u16(0).pad();
    want.item(0x10000000, 131, 64, 179, 72, 262).text(u"SysLink").text(u"<a>x</a>").u16(0).pad();
    want.item(0x10000080, 115, 8, 195, 24, 256).u16(0xFFFF).u16(0x0082).text(u"Hello").u16(0).pad();

    size_t size = 0;
    const uint8_t* got = t.build(&size);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(got, got + size), want.b);

    // The dialog manager reads it back as written.
    auto layout = gui::read_dialog_template(got, size);
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->font_name, u"MS Shell Dlg");
    ASSERT_EQ(layout->items.size(), 3u);
    EXPECT_TRUE(layout->items[0].class_name.is_ordinal);
    EXPECT_EQ(layout->items[0].class_name.ordinal, 0x0085);
    EXPECT_EQ(layout->items[1].class_name.text, u"SysLink");
    EXPECT_EQ(layout->items[1].title.text, u"<a>x</a>");
    EXPECT_EQ(layout->items[2].title.text, u"Hello");
}

TEST(page_template, init_refills_from_the_page_state_not_the_base_state)
{
    cl::proppage_template t;
    t.set_size(1, 2);
    t.set_title(u"x");
    // The item and the title give the reset something to clear; on a fresh template the zero count
    // and empty title would prove nothing.
    t.add_static(0, 0, 0, 1, 1, 1, u"a");
    cl::dlgbox_template& base = t;
    base.reset();   // the virtual reset is the page's init
    EXPECT_EQ(t.style, 0x80C808C8u);
    EXPECT_EQ(t.font_name, u"MS Shell Dlg");
    EXPECT_EQ(t.font_size, 8);
    EXPECT_EQ(t.cx, 0);
    EXPECT_EQ(t.item_count, 0);
    EXPECT_TRUE(t.title.empty());
}

TEST(page_template, reader_refuses_every_truncation)
{
    cl::proppage_template t;
    t.set_title(u"T");
    t.add_syslink(0x10000000, 1, 2, 3, 4, 5, u"link");
    t.add_image(0x10000003, 1, 2, 3, 4, 6, 0);
    size_t size = 0;
    const uint8_t* b = t.build(&size);
    ASSERT_TRUE(gui::read_dialog_template(b, size));
    for (size_t cut = 0; cut < size; ++cut) {
        std::vector<uint8_t> part(b, b + cut);
        EXPECT_FALSE(gui::read_dialog_template(part.data(), part.size())) << cut;
    }
    EXPECT_FALSE(gui::read_dialog_template(nullptr, 0));
}

}  // namespace
