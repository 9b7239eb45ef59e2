// element_test.cpp: the display element base: the keys every kind reads
// (alpha, force_blit, transform lists and their inheritance from [All],
// print_allowed), the factory, the value entry points, and the section
// reader's value rules.
#include <gtest/gtest.h>

#include "common/ini/ini_file.h"
#include "dll/skin/element_factory.h"
#include "dll/skin/skin_error.h"
#include "dll/skin/skin_window.h"
#include "dll/skin/tests/skin_fixture.h"
#include "dll/skin/tests/test_element.h"

namespace {

using namespace skin_test;

// Checks how a section of an ini file becomes a display element, and how raw ini text becomes
// numbers, rectangles and colours. skin() has to run first: it loads the text and reads the [All]
// transforms into the shared reader. make() then points that reader at one section and lets the
// factory build the element, while error() does the same and returns the message of the exception.
// The last test asks the reader directly, which skin() has left positioned on [All].
class elements : public skin_fixture {
protected:
    elements() : window(u"w", std::make_unique<test_helper>())
    {
        reader.window = &window;
        // The rectangle tests depend on this size: a right edge of 100 still fits, 101 is refused.
        reader.background_width = 100;
        reader.background_height = 20;
    }
    void skin(const std::string& text)
    {
        write("skin.ini", text);
        ini.set_file(u"C:\\skins\\test\\skin.ini", false);
        reader.ini = &ini;
        reader.file = u"C:\\skins\\test\\skin.ini";
        reader.section = u"All";
        // [All] is read before an element is made, because a section that stores no transforms of
        // its own takes this list.
        reader.read_transforms(reader.all_transforms);
    }
    std::unique_ptr<test_element> make(const std::u16string& section)
    {
        reader.section = section;
        std::unique_ptr<skin::disp_element> e = skin::create_disp_element(reader, &window);
        // The cast is unchecked, so the section must yield a test_element, as the method=text ones
        // do. Ownership moves from the base pointer to the returned one.
        return std::unique_ptr<test_element>(static_cast<test_element*>(e.release()));
    }
    std::string error(const std::u16string& section)
    {
        try {
            make(section);
        } catch (const skin::skin_error& e) {
            return narrow(e.message());
        }
        return "";
    }
    // window and ini are declared before reader, which holds raw pointers to both, so reader is
    // destroyed first.
    skin::skin_window window;
    cl::ini_file ini;
    skin::skin_section reader;
};

TEST_F(elements, transform_lists_and_their_inheritance)
{
    skin("[All]\ntransform1=0,0,0,60,255,255,100,0,0,160,255,255\n"
         "[disp_inherit]\nmethod=text\nrect=0,0,1,1\n"
         "[disp_none]\nmethod=text\nrect=0,0,1,1\ntransform1=NONE\ntransform2=1,2,3,4,5,6,7,8,9,10,11,12\n"
         "[disp_own]\nmethod=text\nrect=0,0,1,1\ntransform1=,,1,,2,3,4,5,6,7,8,9,10,11,12\n"
         "[disp_identity]\nmethod=text\nrect=0,0,1,1\ntransform1=0,0,0,360,255,255,0,0,0,360,255,255\n"
         "transform2=1,1,1,1,1,1,1,1,1,1,1,1\n"
         "[disp_gap]\nmethod=text\nrect=0,0,1,1\ntransform1=2,2,2,2,2,2,2,2,2,2,2,2\n"
         "transform3=3,3,3,3,3,3,3,3,3,3,3,3\n"
         "[disp_only_identity]\nmethod=text\nrect=0,0,1,1\ntransform1=0,0,0,359,255,255,0,0,0,360,255,255\n");
    ASSERT_EQ(reader.all_transforms.size(), 1u);
    EXPECT_EQ(make(u"disp_inherit")->params.transforms, reader.all_transforms);
    // NONE leaves the list empty and also ends the reading: transform2 in the same section is not
    // picked up.
    EXPECT_TRUE(make(u"disp_none")->params.transforms.empty());
    // Empty fields between commas are skipped, so ",,1,,2" begins with 1 and 2, and twelve numbers
    // remain.
    auto own = make(u"disp_own")->params.transforms;
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].v[0], 1);
    EXPECT_EQ(own[0].v[11], 12);
    auto identity = make(u"disp_identity")->params.transforms;
    ASSERT_EQ(identity.size(), 1u);   // the identity is dropped, transform2 read
    EXPECT_EQ(identity[0].v[0], 1);
    // The reading stops at the first missing number: without transform2, transform3 is not
    // reached.
    auto gap = make(u"disp_gap")->params.transforms;
    ASSERT_EQ(gap.size(), 1u);
    EXPECT_EQ(gap[0].v[0], 2);
    // Only an identity of its own stores nothing: the [All] list stands.
    EXPECT_EQ(make(u"disp_only_identity")->params.transforms, reader.all_transforms);
}

TEST_F(elements, base_keys_and_the_factory)
{
    skin("[All]\n"
         "[disp_a]\nmethod= Text \nrect=1,2,3,4\nalpha_val=0\nforce_blit=7\nprint_allowed=0\n"
         "[disp_b]\nmethod=text\nrect=0,0,1,1\n"
         "[disp_big]\nmethod=text\nrect=0,0,1,1\nalpha_val=256\n"
         "[disp_neg]\nmethod=text\nrect=0,0,1,1\nalpha_val=-1\n"
         "[disp_rect]\nmethod=text\nrect=10,0,10,20\n"
         "[disp_input]\nmethod=INPUT\n"
         "[disp_empty]\n");
    // " Text " is trimmed and lowercased before it selects the kind, and force_blit=7 counts as
    // true.
    auto a = make(u"disp_a");
    EXPECT_EQ(a->params.alpha, 0);
    EXPECT_TRUE(a->params.force_blit);
    EXPECT_FALSE(a->print_allowed());
    EXPECT_EQ(a->r, (skin::rect{1, 2, 3, 4}));
    EXPECT_EQ(narrow(a->method), "text");
    EXPECT_EQ(narrow(a->section_name), "disp_a");
    EXPECT_EQ(a->window, &window);
    // This section leaves the optional keys out, so the defaults show: alpha 255, no force_blit,
    // printing allowed, switched on.
    auto b = make(u"disp_b");
    EXPECT_EQ(b->params.alpha, 255);
    EXPECT_FALSE(b->params.force_blit);
    EXPECT_TRUE(b->print_allowed());
    EXPECT_TRUE(b->is_on());
    // toggle() returns the new state, not the one it replaced.
    EXPECT_FALSE(b->toggle());
    EXPECT_FALSE(b->is_on());
    EXPECT_TRUE(b->allows_layered());
    EXPECT_FALSE(b->on_mouse(1, 1, skin::mouse_click));
    EXPECT_FALSE(b->blocks_mouse());
    const std::string file = "\nFile: C:\\skins\\test\\skin.ini";
    EXPECT_EQ(error(u"disp_big"), "Cause: Alpha_val not in range [0-255]\nSection: disp_big" + file);
    EXPECT_EQ(error(u"disp_neg"), "Cause: Alpha_val not in range [0-255]\nSection: disp_neg" + file);
    // Left and right are both 10, so the rectangle has no width.
    EXPECT_EQ(error(u"disp_rect"), "Cause: Invalid rectangle\nSection: disp_rect" + file);
    // This section has no rect either, yet the method is what gets reported, in its lowercased
    // form.
    EXPECT_EQ(error(u"disp_input"), "Cause: Unsupported method: input\nSection: disp_input" + file);
    EXPECT_EQ(error(u"disp_empty"), "Cause: Unknown method\nSection: disp_empty" + file);
}

TEST_F(elements, values_arrive_truncated_or_zero_extended)
{
    skin("[All]\n[disp_a]\nmethod=text\nrect=0,0,1,1\n");
    auto a = make(u"disp_a");
    // The low 32 bits are kept: 2^32 + 5 arrives as 5, and -1 is still -1.
    a->set_value64((int64_t(1) << 32) + 5);
    EXPECT_EQ(a->value, 5);
    a->set_value64(-1);
    EXPECT_EQ(a->value, -1);
    // The narrow entry points extend with zeros, so 0xFF becomes 255 and not -1.
    a->set_value8(0xFF);
    EXPECT_EQ(a->value, 255);
    a->set_value16(0xFFFF);
    EXPECT_EQ(a->value, 65535);
    a->set_text(u"abc");
    EXPECT_EQ(narrow(a->text), "abc");
}

TEST_F(elements, effective_alpha_and_painting)
{
    skin("[All]\n[disp_a]\nmethod=text\nrect=2,0,4,1\nalpha_val=200\n");
    auto a = make(u"disp_a");
    EXPECT_EQ(a->params.effective_alpha(), 200);
    a->params.percent = 50;
    // The percentage scales the configured alpha: 200 * 50 / 100 = 100.
    EXPECT_EQ(a->params.effective_alpha(), 100);
    skin::canvas target;
    ASSERT_TRUE(target.alloc(5, 1));
    a->paint(target, skin::rect{0, 0, 3, 1});   // the clip cuts the second pixel
    // The rectangle covers x 2 and 3, and the clip ends before 3. Alpha and green both come out as
    // 0x63, which is 99, so this pins the rounding as well as the position.
    EXPECT_EQ(target.pixels[2], 0x63006300u);
    EXPECT_EQ(target.pixels[3], 0u);
}

TEST_F(elements, section_reader_value_rules)
{
    skin("[All]\nr1=  ,,5,,6,7,8  \nr2=0,0,100,20\nr3=0,0,101,20\nr4=10,0,10,20\nr5=-1,0,5,5\nr6=3\n"
         "c1=255,128,0\nc2= 300 ,, -1 \nc3=   \nn1=  -12abc\nn2=x\nn3=\n");
    skin::rect r;
    // Leading blanks and empty fields are skipped here too, leaving 5, 6, 7, 8.
    reader.get_rect(u"r1", r, true);
    EXPECT_EQ(r, (skin::rect{5, 6, 7, 8}));
    reader.get_rect(u"r2", r, true);
    EXPECT_EQ(r, (skin::rect{0, 0, 100, 20}));
    // Missing numbers become 0. The result 3,0,0,0 has no valid extent, so it is read with the
    // check off.
    reader.get_rect(u"r6", r, false);
    EXPECT_EQ(r, (skin::rect{3, 0, 0, 0}));
    // Returns just the first line of the message, or an empty string if the rectangle was
    // accepted.
    auto cause = [&](const char16_t* key, bool check) {
        try {
            reader.get_rect(key, r, check);
        } catch (const skin::skin_error& e) {
            return narrow(e.message()).substr(0, narrow(e.message()).find('\n'));
        }
        return std::string();
    };
    EXPECT_EQ(cause(u"r3", true), "Cause: Rectangle exceeds background boundaries");
    EXPECT_EQ(cause(u"r4", true), "Cause: Invalid rectangle");
    EXPECT_EQ(cause(u"r4", false), "");
    // The flag waives the test for an empty rectangle, as r4 shows, but a negative left edge is
    // refused even without it.
    EXPECT_EQ(cause(u"r5", false), "Cause: Rectangle exceeds background boundaries");
    uint8_t red = 1, green = 1, blue = 1;
    EXPECT_TRUE(reader.get_color(u"c1", red, green, blue));
    EXPECT_EQ(std::vector<int>({red, green, blue}), std::vector<int>({255, 128, 0}));
    EXPECT_TRUE(reader.get_color(u"c2", red, green, blue));
    // Components are cut to eight bits, not clamped: 300 - 256 = 44, and -1 becomes 255.
    EXPECT_EQ(std::vector<int>({red, green, blue}), std::vector<int>({44, 255, 0}));
    EXPECT_FALSE(reader.get_color(u"c3", red, green, blue));
    EXPECT_FALSE(reader.get_color(u"none", red, green, blue));
    EXPECT_EQ(reader.get_int(u"n1", 7), -12);
    // The default is for a missing key. A key that is present but has no digits, or is blank,
    // gives 0.
    EXPECT_EQ(reader.get_int(u"n2", 7), 0);
    EXPECT_EQ(reader.get_int(u"n3", 7), 0);
    EXPECT_EQ(reader.get_int(u"missing", 7), 7);
    EXPECT_EQ(narrow(reader.get_string(u"missing")), "");
    EXPECT_EQ(skin::skin_variable_code(u"RX_SPEED"), 1);
    EXPECT_EQ(skin::skin_variable_code(u"perc_v6"), 68);
    // Case is ignored in variable names, but blanks are not trimmed: the leading space makes the
    // name unknown, which gives -1.
    EXPECT_EQ(skin::skin_variable_code(u" rx_speed"), -1);
    EXPECT_EQ(skin::skin_variable_code(u""), -1);
}

}  // namespace
