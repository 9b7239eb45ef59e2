// text_test.cpp: the text element through the skin parser: the number
// styles and flags, rendering only on change, the reading errors, bitmap
// fonts (dropped characters, fitting, proportional widths, several font
// bitmaps) and system fonts (fallback family, alignment, shadow, outline).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "dll/skin/bitmap_cache.h"
#include "dll/skin/disp_text.h"
#include "dll/skin/skin_error.h"
#include "dll/skin/skin_window.h"
#include "dll/skin/tests/skin_fixture.h"
#include "platform/gui/graphics_text.h"

namespace text_test {

using namespace skin_test;

// parse puts this section in front of the elements a test asks for, so a test writes just its own
// sections. The background it names is written by the fixture's constructor.
const std::string all = "[All]\nVersion=tumoskin v1.0\nName=Texts\nBackground=bg.bmp\n";

// Glyph j of font bitmap b is filled with glyph_color(b, j).
uint32_t glyph_color(int32_t b, int32_t j)
{
    // Bits 16 to 23 tell the font bitmap and the low byte the glyph: bitmap 0, glyph 1 gives
    // 0xFF200020. The glyph part stays within its byte up to j = 14; a longer strip would spill
    // into the next channel.
    return 0xFF000000u | uint32_t(0x20 * (b + 1)) << 16 | uint32_t(0x10 * (j + 1));
}

// A horizontal strip of count cells of w × h, each cell its glyph's colour
// in its first visible columns (the rest transparent black, as the
// transparent colour makes it).
picture glyph_strip(int32_t b, int32_t count, int32_t w, int32_t h)
{
    // The loops below overwrite this fill completely. Each cell is coloured over its full width w,
    // even for a glyph that a char_width key later makes narrower.
    picture p = solid(w * count, h, 0xFF000000);
    for (int32_t j = 0; j < count; ++j)
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) p.at(j * w + x, y) = glyph_color(b, j);
    return p;
}

// Bounds are inclusive, so right - left is one less than the width. The starting values are
// inverted, so that the first pixel taken sets all four sides.
struct box {
    int32_t left = INT32_MAX, top = INT32_MAX, right = -1, bottom = -1;
    bool empty() const { return right < 0; }
    // Lets a test compare with box{}, which stands for nothing covered.
    bool operator==(const box&) const = default;
};

// GoogleTest finds this operator through the argument's namespace and uses it to print the boxes
// of a failed comparison.
std::ostream& operator<<(std::ostream& os, const box& b)
{
    return os << "(" << b.left << "," << b.top << ")-(" << b.right << "," << b.bottom << ")";
}

// The bounding box of the pixels of c that the predicate takes.
template <typename P>
box covered(const skin::canvas& c, P take)
{
    // Stays empty if no pixel is taken. Taking pixels (3,1) and (5,2) gives (3,1)-(5,2).
    box b;
    for (int32_t y = 0; y < c.height; ++y)
        for (int32_t x = 0; x < c.width; ++x)
            if (take(c.pixels[size_t(y) * size_t(c.width) + size_t(x)])) {
                b.left = std::min(b.left, x);
                b.right = std::max(b.right, x);
                b.top = std::min(b.top, y);
                b.bottom = std::max(b.bottom, y);
            }
    return b;
}

bool visible(uint32_t p)
{
    // Alpha must be above one half, so the faint antialiased rim of a glyph does not widen a
    // measured box; 0x80 itself does not count.
    return (p >> 24) > 0x80;
}

// A test writes any further bitmaps it needs, calls parse once with its sections, then gets
// elements by section name and drives them directly, without a window on a screen.
class texts : public skin_fixture {
protected:
    texts()
    {
        // The width of 200 is also the row stride in the test that reads the composed window by
        // index.
        write("bg.bmp", bmp24(solid(200, 40, 0xFF204060)));
        // Three strips of ten 3 × 5 glyphs that differ just in the colours of their bitmap number,
        // so a rendered pixel tells which font bitmap it came from.
        write("font.bmp", bmp24(glyph_strip(0, 10, 3, 5)));
        write("font2.bmp", bmp24(glyph_strip(1, 10, 3, 5)));
        write("font3.bmp", bmp24(glyph_strip(2, 10, 3, 5)));
    }
    void parse(const std::string& sections)
    {
        write("skin.ini", all + sections);
        window = std::make_unique<skin::skin_window>(u"w");
        // Must come before create, which reports failing sections while it loads; with boxes on,
        // it would wait for somebody to answer them.
        window->error_boxes = false;
        window->create(u"C:\\skins\\test\\skin.ini");
    }
    // The reference points into the window's bindings, so it is valid until the next parse
    // replaces the window.
    skin::disp_text& element(const std::u16string& section)
    {
        // The cast is to a reference, so a section loaded as another kind of element throws
        // instead of yielding null.
        for (auto& b : window->bindings)
            if (b.section == section) return dynamic_cast<skin::disp_text&>(*b.element);
        ADD_FAILURE() << narrow(section) << " not loaded: " << trace;
        // ADD_FAILURE records the failure but carries on. There is no element to return a
        // reference to, so the exception ends the test.
        throw std::runtime_error("missing element");
    }
    // The glyph colours of the text canvas's first row, one per column.
    static std::vector<uint32_t> first_row(const skin::disp_text& e)
    {
        // Rows lie one after another from the top, so the first width pixels are row 0. One row is
        // enough, because a glyph cell has the same colour from top to bottom.
        return std::vector<uint32_t>(e.text.pixels, e.text.pixels + e.text.width);
    }

    // Owns the elements that the tests hold references to.
    std::unique_ptr<skin::skin_window> window;
};

// A bitmap-font text of the digits in a rect of w × 5.
std::string digit_text(const std::string& name, int32_t w, const std::string& keys)
{
    // The keys come last and must end in a line break, since another section may follow. They have
    // to include digits, as a text without at least one digit is refused. The rect is exactly one
    // frame high.
    return "[" + name + "]\nmethod=text\nvalue=open\nrect=0,0," + std::to_string(w) +
           ",5\nframewidth=3\nframeheight=5\nfontbitmapchars=0123456789\nfontbitmap=font.bmp\n" + keys;
}

TEST_F(texts, number_styles_and_flags)
{
    // The values of a case go to one element in the order listed, so each text is also checked as
    // a change from the one before.
    struct style_case {
        std::string keys;
        std::vector<std::pair<int64_t, std::string>> shown;
    };
    // Style n cuts 123456 to its first five digits, or its last five with format=r. Style e puts
    // the unit where the point would be and cuts: 1234567 becomes 1M234. Style d rounds: 12355 is
    // 12.355K, shown as 12.4K. Style t takes seconds: 3725 is 1 h 2 min 5 s, and 90000 is 25
    // hours, shown as 1:00 because days are dropped. A value below cut_off shows as 0, and div
    // truncates towards zero, so -1999 gives -1.
    const std::vector<style_case> cases = {
        {"style=n\ndigits=5\nflags=z\nfillchar=_\n", {{42, "___42"}, {0, "____0"}, {123456, "12345"}}},
        {"style=n\ndigits=5\nflags=z\nfillchar=_\nformat=r\n", {{123456, "23456"}, {7, "____7"}}},
        {"style=n\ndigits=5\nflags=r\n", {{42, "   42"}, {-42, "  -42"}}},
        {"style=n\ndigits=3\n", {{42, "42"}, {-1, "-1"}}},
        {"style=h\ndigits=4\nflags=z\n", {{255, "00ff"}, {0x12345, "1234"}}},
        {"style=h\ndigits=4\nflags=z\nfillchar=.\n", {{255, "..ff"}, {0, "...0"}}},
        {"style=e\ndigits=5\n",
         {{12345, "12K34"}, {999, "999"}, {1234567, "1M234"}, {1234567890, "1G234"}, {1234567890123, "1T234"}}},
        {"style=e\ndigits=6\n", {{12345, "12K345"}, {1005, "1K005"}}},
        {"style=d\ndigits=5\ndecimals=1\nunitchar=B\n", {{500, "500B"}, {12345, "12.3K"}, {12355, "12.4K"}}},
        {"style=d\ndigits=6\ndecimals=2\n", {{999, "999.00"}, {1234567, "1.23M"}, {5, "5.00"}}},
        {"style=d\ndigits=4\nflags=z\n", {{7, "7"}, {123456789, "123M"}}},
        // More decimals than the unit's exponent: the value is scaled up,
        // nothing is rounded.
        {"style=d\ndigits=9\ndecimals=5\n", {{12345, "12.34500K"}, {1234567, "1.23457M"}}},
        {"style=d\ndigits=8\ndecimals=4\n", {{12345, "12.3450K"}, {INT64_MAX, "9223372T"}}},
        {"style=t\ndigits=5\n", {{125, "2'05"}, {90000, "1:00"}, {3725, "1:02"}}},
        {"style=t\ndigits=4\n", {{3725, "1:02"}}},
        {"style=t\ndigits=6\n", {{3725, "1:02:05"}}},
        {"style=t\ndigits=6\nflags=z\n", {{125, "02'05"}, {3725, "01:02:05"}}},
        {"style=t\ndigits=6\nflags=zn\nfillchar=_\n", {{125, "_205"}, {3725, "_10205"}}},
        {"style=t\ndigits=6\nflags=n\n", {{125, "205"}, {3725, "10205"}}},
        {"style=n\ndigits=3\nflags=b\n", {{5, "5"}, {0, ""}}},
        {"style=n\ndigits=3\ncut_off=10\n", {{9, "0"}, {10, "10"}, {-5, "0"}}},
        {"style=n\ndigits=3\ndiv=1000\n", {{1999, "1"}, {-1999, "-1"}}},
    };
    // One skin holds a section per case, named after its index, so the loop further down can find
    // the element for a case again.
    std::string sections;
    for (size_t i = 0; i < cases.size(); ++i)
        sections += "[disp_" + std::to_string(i) + "]\nmethod=text\nvalue=open\nrect=0,0,100,20\nfontname=Sans\n" +
                    cases[i].keys;
    parse(sections);
    // Any refused section would leave a message here and have no element to look up.
    ASSERT_EQ(trace, "");
    for (size_t i = 0; i < cases.size(); ++i) {
        skin::disp_text& e = element(wide("disp_" + std::to_string(i)));
        for (const auto& [value, text] : cases[i].shown) {
            // The 64-bit setter is needed: 1234567890123 and INT64_MAX do not fit the 32-bit one.
            e.set_value64(value);
            EXPECT_EQ(narrow(e.current_text), text) << cases[i].keys << value;
        }
    }
    // Slot 4 sign-extends: -1999 reaches the divisor as a negative number.
    skin::disp_text& divided = element(wide("disp_" + std::to_string(cases.size() - 1)));
    // This is the element with div=1000, found as the last case of the table; a new case therefore
    // has to go in before it.
    divided.set_value(5000);
    EXPECT_EQ(narrow(divided.current_text), "5");
    divided.set_value(-3000);
    EXPECT_EQ(narrow(divided.current_text), "-3");
}

TEST_F(texts, renders_once_per_change_and_again_when_toggled_on)
{
    parse(digit_text("disp_t", 15, "digits=5\ndiv=10\n"));
    skin::disp_text& e = element(u"disp_t");
    // 120 / 10 is 12, two glyphs of 3 pixels each.
    e.set_value(120);
    // Fatal on a mismatch, because the fills below write six pixels and would run past a narrower
    // canvas.
    ASSERT_EQ(e.text.width, 6);
    const std::vector<uint32_t> rendered = first_row(e);
    std::fill_n(e.text.pixels, 6, 0u);   // marks the canvas: a new render restores it
    // The comparison is on the finished text, not on the value: 125 / 10 is 12 as well, so the
    // zeroed pixels must remain.
    e.set_value(125);                    // 12 again after the divisor
    EXPECT_EQ(first_row(e), std::vector<uint32_t>(6, 0u));
    // toggle returns the new state. Switching off must leave the canvas alone; switching on
    // renders even though the text has not changed.
    EXPECT_FALSE(e.toggle());
    EXPECT_EQ(first_row(e), std::vector<uint32_t>(6, 0u));
    EXPECT_TRUE(e.toggle());
    EXPECT_EQ(first_row(e), rendered);
    // The toggle has restored the glyphs, so the canvas is marked again before the next check.
    std::fill_n(e.text.pixels, 6, 0u);
    e.set_text(u"12");   // the same text as shown
    EXPECT_EQ(first_row(e), std::vector<uint32_t>(6, 0u));
}

TEST_F(texts, reading_errors)
{
    // With framewidth 3 and frameheight 5 neither bitmap fits: this one is 40 pixels wide, no
    // multiple of 3, and the next holds 45 / 5 = 9 frames for ten characters.
    write("wide.bmp", bmp24(glyph_strip(0, 10, 4, 5)));
    write("tall.bmp", bmp24(solid(3, 45, 0xFF000000)));
    struct error_case {
        std::string keys;
        std::string cause;
    };
    const std::string bitmap_font = "framewidth=3\nframeheight=5\nfontbitmapchars=0123456789\n";
    // The order of the reader's checks matters here. The frame size cases also lack
    // fontbitmapchars, yet expect the frame size to be reported, so that check has to come first.
    // In the last case five digits of 3 pixels need 15, one more than the rect's 14.
    const std::vector<error_case> cases = {
        {"rect=0,0,30,5\nstyle=nn\ndigits=1\nfontname=Sans\n", "Invalid style"},
        {"rect=0,0,30,5\nstyle=N\ndigits=1\nfontname=Sans\n", "Unknown style"},
        {"rect=0,0,30,5\nstyle=x\ndigits=1\nfontname=Sans\n", "Unknown style"},
        {"rect=0,0,30,5\nfontname=Sans\n", "Need at least one digit"},
        {"rect=0,0,30,5\nstyle=d\ndigits=2\ndecimals=2\nfontname=Sans\n", "Decimals exceed number of digits"},
        {"rect=0,0,30,5\nstyle=d\ndigits=2\ndecimals=-1\nfontname=Sans\n", "Decimals exceed number of digits"},
        {"rect=0,0,30,5\nstyle=d\ndigits=12\ndecimals=10\nfontname=Sans\n", "More than 9 decimals unsupported"},
        {"rect=0,0,30,5\ndigits=1\nframewidth=0\nframeheight=5\n", "Invalid frameheight/framewidth"},
        {"rect=0,0,30,5\ndigits=1\nframewidth=3\nframeheight=-1\n", "Invalid frameheight/framewidth"},
        {"rect=0,0,30,5\ndigits=1\nframewidth=3\nframeheight=6\n", "Framesize exceeds rectangle"},
        {"rect=0,0,2,5\ndigits=1\nframewidth=3\nframeheight=5\n", "Framesize exceeds rectangle"},
        {"rect=0,0,30,5\ndigits=1\nframewidth=3\nframeheight=5\nfontbitmap=font.bmp\n", "Missing fontbitmapchars"},
        {"rect=0,0,30,5\ndigits=1\n" + bitmap_font, "Missing fontbitmap"},
        {"rect=0,0,30,5\ndigits=1\n" + bitmap_font + "fontbitmap=gone.bmp\n", "Unable to load fontbitmap"},
        {"rect=0,0,30,5\ndigits=1\n" + bitmap_font + "fontbitmap=font.bmp\nfontbitmap2=gone.bmp\n",
         "Unable to load fontbitmap"},
        {"rect=0,0,50,5\ndigits=1\n" + bitmap_font + "fontbitmap=wide.bmp\n",
         "Framewidth does not match fontbitmap width"},
        {"rect=0,0,50,5\ndigits=1\n" + bitmap_font + "fontbitmap=font.bmp\nfontbitmap2=wide.bmp\n",
         "fontbitmaps have different sizes"},
        {"rect=0,0,30,5\ndigits=1\n" + bitmap_font + "fontbitmap=tall.bmp\n",
         "bitmapchars don't match fontbitmap height"},
        {"rect=0,0,30,5\ndigits=1\n" + bitmap_font + "fontbitmap=font.bmp\nchar_width=1:2 x:1\n",
         "char_width: char not found in fontbitmapchars"},
        {"rect=0,0,30,5\ndigits=1\n" + bitmap_font + "fontbitmap=font.bmp\nchar_width=1:4\n",
         "char_width exceeds framewidth"},
        {"rect=0,0,30,5\ndigits=1\n" + bitmap_font + "fontbitmap=font.bmp\ndefault_char_width=4\n",
         "char_width exceeds framewidth"},
        {"rect=0,0,14,5\ndigits=5\n" + bitmap_font + "fontbitmap=font.bmp\n", "digits exceed rectangle width"},
    };
    std::string sections;
    for (size_t i = 0; i < cases.size(); ++i)
        sections += "[disp_" + std::to_string(i) + "]\nmethod=text\nvalue=open\n" + cases[i].keys;
    // Proportional fonts may hold more digits than fit: the text is cut.
    sections += "[disp_fits]\nmethod=text\nvalue=open\nrect=0,0,14,5\ndigits=5\n" + bitmap_font +
                "fontbitmap=font.bmp\nchar_width=1:2\n";
    parse(sections);
    // A failed section leaves no binding, so just disp_fits remains. It has the same 15 pixels in
    // 14 as the last error case, but its char_width makes the font proportional.
    ASSERT_EQ(window->bindings.size(), 1u) << trace;
    // Each section reports its own cause, which also shows that one failure does not stop the
    // sections after it from being read.
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cause("disp_" + std::to_string(i)), cases[i].cause) << i;
    // No failed element keeps a font bitmap: only the loaded element holds one.
    for (const auto& entry : skin::bitmap_cache::entries()) EXPECT_EQ(entry.use_count, 1) << narrow(entry.path);
}

TEST_F(texts, bitmap_fonts_drop_fit_and_measure)
{
    // Has to exist before parse, which loads the font bitmaps. Four glyphs of 9 pixels, for the
    // letters i, l, m and x.
    write("letters.bmp", bmp24(glyph_strip(0, 4, 9, 5)));
    parse(digit_text("disp_plain", 15, "digits=5\n") + digit_text("disp_right", 15, "digits=3\nformat=r\n") +
          digit_text("disp_centre", 16, "digits=3\nformat=c\n") +
          digit_text("disp_prop", 9, "digits=5\nchar_width=1:2\n") +
          "[disp_widths]\nmethod=text\nvalue=open\nrect=0,0,40,5\ndigits=4\nfont=shared\n"
          "[shared]\nframewidth=9\nframeheight=5\nfontbitmapchars=ilmx\nfontbitmap=letters.bmp\n"
          "default_char_width=5\nchar_width=i:3 l:4,m:9\n");
    ASSERT_EQ(trace, "");

    // A character without a glyph is dropped.
    skin::disp_text& plain = element(u"disp_plain");
    // The x takes up no room: the 2 follows the 1 directly, giving 6 pixels and not 9.
    plain.set_text(u"1x2");
    EXPECT_EQ(first_row(plain), (std::vector<uint32_t>{glyph_color(0, 1), glyph_color(0, 1), glyph_color(0, 1),
                                                       glyph_color(0, 2), glyph_color(0, 2), glyph_color(0, 2)}));
    EXPECT_EQ(plain.x_offset, 0);
    plain.set_text(u"xy");   // nothing left
    // A text with no drawable character gives an empty canvas, not an error.
    EXPECT_EQ(plain.text.width, 0);

    // Format r and c place the text in the rect.
    skin::disp_text& right = element(u"disp_right");
    right.set_value(7);
    EXPECT_EQ(right.text.width, 3);
    // The canvas is as wide as the text, and the offset does the placing: 15 - 3 = 12.
    EXPECT_EQ(right.x_offset, 12);
    skin::disp_text& centre = element(u"disp_centre");
    centre.set_value(7);
    // (16 - 3) / 2, rounded down.
    EXPECT_EQ(centre.x_offset, 6);

    // Proportional: '1' is 2 wide; a text wider than the rect loses
    // characters from the left until it fits.
    skin::disp_text& prop = element(u"disp_prop");
    EXPECT_TRUE(prop.proportional);
    // The widths are 2 + 3 + 3 + 3 = 11 against a rect of 9; dropping the 1 on the left leaves
    // exactly 9.
    prop.set_text(u"1234");
    EXPECT_EQ(prop.text.width, 9);
    EXPECT_EQ(first_row(prop), (std::vector<uint32_t>{glyph_color(0, 2), glyph_color(0, 2), glyph_color(0, 2),
                                                      glyph_color(0, 3), glyph_color(0, 3), glyph_color(0, 3),
                                                      glyph_color(0, 4), glyph_color(0, 4), glyph_color(0, 4)}));
    // The glyph of the 1 is copied with its full 3 columns at 3 to 5, but the next one starts at 3
    // + 2 = 5 and covers the last of them. Drawing therefore has to run from left to right.
    prop.set_text(u"212");   // 3 + 2 + 3: the narrow glyph is overdrawn by the next
    EXPECT_EQ(first_row(prop), (std::vector<uint32_t>{glyph_color(0, 2), glyph_color(0, 2), glyph_color(0, 2),
                                                      glyph_color(0, 1), glyph_color(0, 1), glyph_color(0, 2),
                                                      glyph_color(0, 2), glyph_color(0, 2)}));

    // "i:3 l:4,m:9" sets three widths, x keeps the default.
    skin::disp_text& widths = element(u"disp_widths");
    // The widths are in the order of fontbitmapchars, i, l, m, x, and both a space and a comma
    // separate the entries.
    EXPECT_EQ(widths.glyph_widths, (std::vector<int32_t>{3, 4, 9, 5}));
    EXPECT_EQ(widths.spare_width, 0);
    widths.set_text(u"il");
    EXPECT_EQ(widths.text.width, 7);

    // The window paints the rendered text at the rect's left plus the offset.
    right.set_value(5);
    // The new value is set first, since compose paints what the element has already rendered.
    window->compose(window->composition, skin::rect{0, 0, 200, 40}, false);
    // Row 2, column 11 is the last background pixel before the offset of 12; the digit then takes
    // columns 12 to 14.
    EXPECT_EQ(window->composition.pixels[2 * 200 + 11], 0xFF204060u);
    EXPECT_EQ(window->composition.pixels[2 * 200 + 12], glyph_color(0, 5));
    EXPECT_EQ(window->composition.pixels[2 * 200 + 14], glyph_color(0, 5));
}

TEST_F(texts, several_font_bitmaps_in_turn_and_inverted)
{
    // The third section leaves out fontbitmap3, so its fontbitmap4 must be ignored although the
    // file exists.
    parse(digit_text("disp_in_turn", 15, "digits=3\nfontbitmap2=font2.bmp\n") +
          digit_text("disp_inverted", 15, "digits=3\nfontbitmap2=font2.bmp\nflags=i\n") +
          digit_text("disp_gap", 15, "digits=3\nfontbitmap2=font2.bmp\nfontbitmap4=font3.bmp\n"));
    ASSERT_EQ(trace, "");
    auto colours = [](skin::disp_text& e) {
        std::vector<uint32_t> out;
        // One pixel per glyph is enough, as the frames are 3 wide and of one colour.
        for (int32_t x = 0; x < e.text.width; x += 3) out.push_back(e.text.pixels[x]);
        return out;
    };
    skin::disp_text& in_turn = element(u"disp_in_turn");
    in_turn.set_text(u"123");
    // The first character uses the first bitmap, the second the second, and characters beyond the
    // last bitmap stay with the last one.
    EXPECT_EQ(colours(in_turn), (std::vector<uint32_t>{glyph_color(0, 1), glyph_color(1, 2), glyph_color(1, 3)}));
    skin::disp_text& inverted = element(u"disp_inverted");
    inverted.set_text(u"123");
    // With flag i the counting starts at the right: the last character uses the first bitmap, and
    // those further left than the bitmaps reach share the last.
    EXPECT_EQ(colours(inverted), (std::vector<uint32_t>{glyph_color(1, 1), glyph_color(1, 2), glyph_color(0, 3)}));
    inverted.set_text(u"45");
    // A shorter text shows that the count starts at the end of the text: the 5 has the first
    // bitmap although it is the second character.
    EXPECT_EQ(colours(inverted), (std::vector<uint32_t>{glyph_color(1, 4), glyph_color(0, 5)}));
    // The list ends at the first empty name.
    EXPECT_EQ(element(u"disp_gap").font_bitmaps.size(), 2u);
}

TEST_F(texts, system_font_family_fallback_and_aliases)
{
    const std::string generic = gui::font_family::generic_sans_serif().family();
    // Fatal, because the name goes into the skin text below as a fontname.
    ASSERT_FALSE(generic.empty());
    // An unknown family is reported through the status; the object itself can still be made.
    EXPECT_NE(gui::font_family(u"NoSuchFamilyAnywhere").last_status(), gui::graphics_status::ok);
    EXPECT_EQ(gui::font_family(u"DejaVu Sans").family(), "DejaVu Sans");
    // A family name that fontconfig's aliases bind to an installed font.
    EXPECT_EQ(gui::font_family(u"Arial").family(), "Liberation Sans");

    // Shared by the four sections, which differ just in family or weight, so a difference in
    // pixels comes from the font.
    const std::string keys = "method=text\nvalue=open\nrect=0,0,120,20\ndigits=8\nfontsize=14\nfontcolor=255,0,0\n";
    parse("[disp_missing]\n" + keys + "fontname=NoSuchFamilyAnywhere\n" + "[disp_generic]\n" + keys +
          "fontname=" + generic + "\n" + "[disp_arial]\n" + keys + "fontname=Arial\n" + "[disp_bold]\n" + keys +
          "fontname=" + generic + "\nfontweight=bold\n");
    ASSERT_EQ(trace, "");
    auto pixels = [&](const std::u16string& section) {
        skin::disp_text& e = element(section);
        e.set_value(8088);
        // Copies the whole canvas, so later comparisons cover its size as well as its glyphs.
        return std::vector<uint32_t>(e.text.pixels, e.text.pixels + e.text.pixel_count());
    };
    const std::vector<uint32_t> generic_pixels = pixels(u"disp_generic");
    // Without this, two blank canvases would pass as a working fallback.
    EXPECT_NE(covered(element(u"disp_generic").text, visible), box{});
    EXPECT_EQ(pixels(u"disp_missing"), generic_pixels);
    EXPECT_NE(pixels(u"disp_arial"), generic_pixels);
    EXPECT_NE(pixels(u"disp_bold"), generic_pixels);
    // The font colour, opaque where the glyphs are solid.
    skin::disp_text& e = element(u"disp_generic");
    EXPECT_NE(std::find(e.text.pixels, e.text.pixels + e.text.pixel_count(), 0xFFFF0000u),
              e.text.pixels + e.text.pixel_count());
}

TEST_F(texts, system_font_alignment_shadow_and_outline)
{
    // Text in pure red, and shadow and outline in pure blue, let the red and blue channels tell
    // the parts apart further down.
    const std::string keys = "method=text\nvalue=open\nrect=0,0,100,24\ndigits=6\nfontname=DejaVu Sans\nfontsize=16\n"
                             "fontcolor=255,0,0\n";
    parse("[disp_near]\n" + keys + "[disp_centre]\n" + keys + "format=c\n" + "[disp_far]\n" + keys + "format=r\n" +
          "[disp_shadow]\n" + keys + "shadow_x=2\nshadow_y=2\nshadow_color=0,0,255\n" + "[disp_outline]\n" + keys +
          "outline=1\noutline_color=0,0,255\n");
    ASSERT_EQ(trace, "");
    for (const char16_t* name : {u"disp_near", u"disp_centre", u"disp_far", u"disp_shadow", u"disp_outline"})
        element(name).set_value(88);

    // The plain text serves as the reference for the boxes that follow.
    const box near = covered(element(u"disp_near").text, visible);
    ASSERT_FALSE(near.empty());
    // A glyph may start a little to the right of its origin, so up to two empty columns are
    // accepted here, and likewise at the right edge for format r.
    EXPECT_LE(near.left, 2);
    const box centre = covered(element(u"disp_centre").text, visible);
    // The canvas columns run from 0 to 99, so 99 - right is the gap on the right. The gaps may
    // differ by one when the spare width is odd.
    EXPECT_LE(std::abs(centre.left - (99 - centre.right)), 1) << centre;
    EXPECT_EQ(centre.right - centre.left, near.right - near.left);
    const box far = covered(element(u"disp_far").text, visible);
    EXPECT_GE(far.right, 97);
    EXPECT_EQ(far.top, near.top);

    // The shadow lies 2 right and 2 down of the text, which keeps its place.
    skin::disp_text& shadowed = element(u"disp_shadow");
    // Selects the red text and leaves out the blue shadow, which the next line selects.
    const box text_part = covered(shadowed.text, [](uint32_t p) { return (p >> 16 & 0xFF) > 0x80; });
    const box shadow_part = covered(shadowed.text, [](uint32_t p) { return (p & 0xFF) > 0x80; });
    EXPECT_EQ(text_part, near);
    EXPECT_EQ(shadow_part.right, near.right + 2);
    EXPECT_EQ(shadow_part.bottom, near.bottom + 2);
    // A lower bound only, unlike the right and bottom sides: the text is drawn over the shadow and
    // may hide its upper left part.
    EXPECT_GE(shadow_part.left, near.left + 2);
    EXPECT_GE(shadow_part.top, near.top + 2);

    // The outline moves the text in by one pixel and widens the covered
    // area by one pixel on each side of it.
    skin::disp_text& outlined = element(u"disp_outline");
    const box all_part = covered(outlined.text, visible);
    // If the plain text covered (1,4)-(20,15), the outlined one would cover (1,4)-(22,17), with
    // the red part at (2,5)-(21,16).
    EXPECT_EQ(all_part, (box{near.left, near.top, near.right + 2, near.bottom + 2}));
    const box red_part = covered(outlined.text, [](uint32_t p) { return (p >> 16 & 0xFF) > 0x80; });
    EXPECT_EQ(red_part, (box{near.left + 1, near.top + 1, near.right + 1, near.bottom + 1}));

    // An empty text clears the canvas; the paint then shows the background.
    outlined.set_text(u"");
    // Unlike a bitmap font, whose canvas shrinks to width 0, the check here is for a canvas
    // without visible pixels.
    EXPECT_TRUE(covered(outlined.text, visible).empty());
}

TEST_F(texts, extreme_keys_stay_bounded)
{
    // These keys have to load without an error: the limits apply when a text is built and drawn,
    // not when the section is read. The char_width entry in disp_bitmap_pad makes its font
    // proportional, which lets its digits pass the width check.
    parse("[disp_pad]\nmethod=text\nvalue=open\nrect=0,0,100,20\nfontname=Sans\ndigits=2000000000\nflags=z\n"
          "[disp_bitmap_pad]\nmethod=text\nvalue=open\nrect=0,0,15,5\nframewidth=3\nframeheight=5\n"
          "fontbitmapchars=0123456789\nfontbitmap=font.bmp\nchar_width=1:2\ndigits=2000000000\nflags=r\n"
          "[disp_huge]\nmethod=text\nvalue=open\nrect=0,0,100,20\nfontname=Sans\ndigits=3\nfontsize=100000\n"
          "shadow_x=-2147483648\nshadow_y=2147483647\noutline=1\n"
          "[disp_widths]\nmethod=text\nvalue=open\nrect=0,0,15,5\nframewidth=3\nframeheight=5\n"
          "fontbitmapchars=0123456789\nfontbitmap=font.bmp\nchar_width=1:-2147483648 2:-99999999999 3:2\n"
          "digits=5\n");
    ASSERT_EQ(trace, "");
    // Padding stops at one place per pixel of the rect.
    skin::disp_text& pad = element(u"disp_pad");
    pad.set_value(42);
    // The rect is 100 pixels wide, so 98 zeros and the two digits make 100 places, not two
    // thousand million.
    EXPECT_EQ(pad.current_text, std::u16string(98, u'0') + u"42");
    skin::disp_text& bitmap_pad = element(u"disp_bitmap_pad");
    bitmap_pad.set_value(7);
    // Flag r pads with spaces, which are not among the fontbitmapchars and are dropped, so just
    // the 7 with its 3 pixels is left.
    EXPECT_EQ(bitmap_pad.text.width, 3);
    EXPECT_EQ(bitmap_pad.x_offset, 0);
    // A size past the rasteriser's draws nothing; offsets of any size are
    // taken as they are.
    skin::disp_text& huge = element(u"disp_huge");
    huge.set_value(888);
    EXPECT_TRUE(covered(huge.text, visible).empty());
    // Negative widths never move the running width below 0: only the last
    // glyph's 2 pixels remain.
    skin::disp_text& widths = element(u"disp_widths");
    // The 1, 2 and 1 have negative widths and leave the running width at 0; the 3 then adds its 2.
    widths.set_text(u"1213");
    EXPECT_EQ(widths.text.width, 2);
    // The earlier glyphs start at column 0 too, so this also shows that the last one is drawn over
    // them.
    EXPECT_EQ(widths.text.pixels[1], glyph_color(0, 3));
}

}  // namespace text_test
