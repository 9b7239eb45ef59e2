// parser_test.cpp: skin files through skin_window::create: the window keys
// and their errors, element sections and their order, value bindings and
// methods, products, saved toggle states, remote keys and display keys,
// and the error report.
#include <gtest/gtest.h>

#include "common/format/format.h"
#include "common/ini/cached_ini.h"
#include "dll/skin/disp_graph.h"
#include "dll/skin/disp_text.h"
#include "dll/skin/skin_error.h"
#include "dll/skin/skin_window.h"
#include "dll/skin/tests/skin_fixture.h"
#include "dll/skin/tests/test_element.h"

namespace {

using namespace skin_test;

// Tests write a skin.ini over a background of 100 x 20 pixels, create a window from it and compare
// the window's fields, bindings and trace with fixed values. A bad version, background, alpha
// value or main rectangle of the window makes create throw, and parse returns that error as text.
// A bad element section goes to the trace instead and only that section is left out, so parse
// still returns an empty string and reported() gives the causes. The host ini lives as long as the
// fixture, so what one window finds or removes there is seen by the next parse of the same test.
const std::string all = "[All]\nVersion=tumoskin v1.0\nName=Test\nBackground=bg.bmp\n";

// The background written here bounds the rects in the tests: 100 is the largest right edge and 20
// the largest bottom edge that a section may use.
class parser : public skin_fixture {
protected:
    parser()
    {
        write("bg.bmp", bmp24(solid(100, 20, 0xFF204060)));
        host.write_delay = 0;
        host.set_file(u"C:\\skins\\host.ini", false);
    }
    // Parses text as skin.ini into a new window; the error it threw, or "".
    std::string parse(const std::string& text, bool remote = false)
    {
        // The same file is overwritten on each call, and the old window is replaced, so pointers
        // and references into its bindings end with the next parse.
        write("skin.ini", text);
        // The name holds brackets and an equals sign, which have a meaning in an ini file; the
        // tests find its host section as net(1)_a. The helper gets the fixture's host ini, from
        // which saved toggle states and skin_timing are read.
        window = std::make_unique<skin::skin_window>(u"net[1]=a", std::make_unique<test_helper>(&host));
        window->error_boxes = false;
        // Set before create, because create decides by it whether the main rectangle and the
        // display keys are read.
        window->remote = remote;
        try {
            window->create(path);
        } catch (const skin::skin_error& e) {
            // The window is kept after a throw, so a test can still check that no binding was
            // made.
            return narrow(e.message());
        }
        return "";
    }
    // The index is the place in bindings, not the number in the section's name, and sections that
    // failed are not counted. The cast is unchecked: it holds only for windows whose elements come
    // from test_helper, not for those the library makes.
    test_element& element(size_t i) { return static_cast<test_element&>(*window->bindings.at(i).element); }
    std::vector<std::string> sections()
    {
        std::vector<std::string> out;
        for (const auto& b : window->bindings) out.push_back(narrow(b.section));
        return out;
    }
    // The causes reported to the trace, in order.
    std::vector<std::string> reported()
    {
        std::vector<std::string> out;
        // The window name is part of the searched text, so only reports of windows made by parse
        // are found, not those named plain, boxed or w.
        const std::string head = "Error reading skin for net[1]=a\nCause: ";
        for (size_t at = trace.find(head); at != std::string::npos; at = trace.find(head, at + 1)) {
            const size_t from = at + head.size();
            // A cause runs to the end of its line. If the trace ends without a line break, npos
            // minus from is still a huge count and substr stops at the end of the text.
            out.push_back(trace.substr(from, trace.find('\n', from) - from));
        }
        return out;
    }

    const std::u16string path = u"C:\\skins\\test\\skin.ini";
    cl::cached_ini host;
    // Declared after host so that it is destroyed first: the window's helper holds a pointer to
    // host.
    std::unique_ptr<skin::skin_window> window;
};

TEST_F(parser, window_keys_and_their_errors)
{
    // The version key and its value are accepted in another case, and a missing Name gives NoName.
    EXPECT_EQ(parse("[All]\nVERSION=TumoSkin V1.0\nBackground=bg.bmp\nblend_time=500\nx_ofs=-3\nicon=1\n"), "");
    EXPECT_EQ(narrow(window->skin_name), "NoName");
    EXPECT_EQ(window->width, 100);
    EXPECT_EQ(window->height, 20);
    EXPECT_EQ(window->composition.width, 100);
    EXPECT_NE(window->composition.dc, nullptr);
    EXPECT_EQ(window->print_canvas.height, 20);
    EXPECT_EQ(window->fade_in_step, 12);   // 500 ms are 20 steps of 255 ÷ 20
    // No blend_out_time is given, so fading out takes the step of blend_time.
    EXPECT_EQ(window->fade_out_step, 12);
    EXPECT_EQ(window->x_offset, -3);
    EXPECT_TRUE(window->icon_key);
    EXPECT_TRUE(window->layered);
    EXPECT_EQ(narrow(window->host_section), "net(1)_a");

    EXPECT_EQ(parse("[All]\nVersion=tumoskin v1.0\nBackground=bg.bmp\nName=   \nalpha_val=255\nblend_time=100\n"
                    "blend_out_time=400\n"),
              "");
    // A Name of nothing but spaces counts as missing.
    EXPECT_EQ(narrow(window->skin_name), "NoName");
    // With steps of 25 ms, 100 ms are 4 steps and 255 / 4 is 63; the 400 ms of blend_out_time are
    // 16 steps and 255 / 16 is 15.
    EXPECT_EQ(window->fade_in_step, 63);
    EXPECT_EQ(window->fade_out_step, 15);

    const std::string file = "\nSection: All\nFile: C:\\skins\\test\\skin.ini";
    struct row { std::string ini, error; };
    // The first row also has a sound disp1 section: the wrong version must stop the reading before
    // any element is made. The alpha rows can simply append their key, because the text in all
    // ends inside the [All] section.
    const row rows[] = {
        {"[All]\nVersion=tumoskin v1.1\nBackground=bg.bmp\n[disp1]\nvalue=open\nmethod=text\nrect=0,0,1,1\n",
         "Cause: Invalid skin version" + file},
        {"[All]\nBackground=bg.bmp\n", "Cause: Invalid skin version" + file},
        {all + "alpha_val=256\n", "Cause: Alpha_val not in range [0-255]" + file},
        {all + "alpha_val=-1\n", "Cause: Alpha_val not in range [0-255]" + file},
        {"[All]\nVersion=tumoskin v1.0\n", "Cause: Missing background bitmap" + file},
    };
    for (const row& r : rows) {
        EXPECT_EQ(parse(r.ini), r.error) << r.ini;
        EXPECT_TRUE(window->bindings.empty());
    }
    // A file that does not open leaves the window empty, without a word.
    trace.clear();
    window = std::make_unique<skin::skin_window>(u"w");
    window->create(u"C:\\skins\\test\\missing.ini");
    EXPECT_EQ(window->width, 0);
    EXPECT_EQ(trace, "");
}

TEST_F(parser, element_sections_in_file_order)
{
    // A section counts when its name starts with disp in either case and goes on after it: plain
    // [disp] and [other] are passed over without a report. The numbers in the names play no part,
    // so disp1 stays last.
    const std::string ini = all +
                            "[disp]\nvalue=open\nmethod=text\nrect=0,0,1,1\n"
                            "[DISP2]\nvalue=open\nmethod=text\nrect=0,0,1,1\n"
                            "[display_b]\nvalue=open\nmethod=text\nrect=0,0,1,1\n"
                            "[other]\nvalue=open\nmethod=text\nrect=0,0,1,1\n"
                            "[disp1]\nvalue=open\nmethod=text\nrect=0,0,1,1\n";
    ASSERT_EQ(parse(ini), "");
    EXPECT_EQ(sections(), (std::vector<std::string>{"DISP2", "display_b", "disp1"}));
    EXPECT_EQ(reported(), std::vector<std::string>{});
    EXPECT_EQ(narrow(element(0).section_name), "DISP2");
    EXPECT_EQ(element(0).window, window.get());
}

TEST_F(parser, value_bindings_and_methods)
{
    // Each section tries one rule. A leading minus makes the value a literal: -42 is the number
    // 42, and words are trimmed text, while a lone minus is an unknown variable. A name with a
    // space inside is unknown too. An active area needs no value, but text does. Method names
    // ignore case and outer spaces.
    const std::string ini = all +
                            "[disp_a]\nvalue=RX_SPEED\nmethod= TEXT \nrect=0,0,1,1\n"
                            "[disp_b]\nvalue=-42\nmethod=animation\nrect=0,0,1,1\n"
                            "[disp_c]\nvalue=-  some words  \nmethod=text\nrect=0,0,1,1\n"
                            "[disp_d]\nvalue=-\nmethod=text\nrect=0,0,1,1\n"
                            "[disp_e]\nvalue=rx_ speed\nmethod=text\nrect=0,0,1,1\n"
                            "[disp_f]\nmethod=text\nrect=0,0,1,1\n"
                            "[disp_g]\nmethod=input\n"
                            "[disp_h]\nmethod=ActiveArea\nrect=0,0,1,1\n"
                            "[disp_i]\nvalue=open\nmethod=button\n"
                            "[disp_j]\nvalue=open\n"
                            "[disp_k]\nvalue=perc_v6\nmethod=history\nrect=0,0,1,1\n"
                            "[disp_l]\nvalue=open\nmethod=slider\nrect=,,5,,6,7,8\n"
                            "[disp_m]\nvalue=open\nmethod=slider\nrect=0,0,101,20\n"
                            "[disp_n]\nvalue=open\nmethod=slider\nrect=10,0,10,20\n"
                            "[disp_o]\nvalue=open\nmethod=slider\nrect=0,0,100,20\nalpha_val=256\n";
    ASSERT_EQ(parse(ini), "");
    // Failed sections leave no gap, so disp_h is binding 3 and disp_l is binding 5.
    EXPECT_EQ(sections(), (std::vector<std::string>{"disp_a", "disp_b", "disp_c", "disp_h", "disp_k", "disp_l"}));
    // The nine causes belong, in order, to disp_d, e, f, g, i, j, m, n and o. disp_g lacks a value
    // as well, yet its method is what gets reported; disp_j shows that a missing method counts as
    // an unknown one. disp_m is one pixel wider than the background, and disp_n has equal left and
    // right edges.
    EXPECT_EQ(reported(), (std::vector<std::string>{"Unknown variable", "Unknown variable", "Missing value",
                                                    "Unsupported method: input", "Unknown method", "Unknown method",
                                                    "Rectangle exceeds background boundaries", "Invalid rectangle",
                                                    "Alpha_val not in range [0-255]"}));
    EXPECT_NE(trace.find("Unknown variable\nSection: disp_d\nFile: C:\\skins\\test\\skin.ini\n"), std::string::npos);
    const auto& b = window->bindings;
    EXPECT_EQ(b[0].code, 1);
    EXPECT_EQ(narrow(b[0].element->method), "text");
    EXPECT_EQ(b[1].code, skin::code_literal_number);
    EXPECT_EQ(b[1].literal_number, 42);
    EXPECT_EQ(b[2].code, skin::code_literal_text);
    EXPECT_EQ(narrow(b[2].literal_text), "some words");
    EXPECT_EQ(b[3].code, skin::code_none);
    EXPECT_EQ(narrow(b[3].element->method), "activearea");
    EXPECT_EQ(b[4].code, 68);
    // Empty parts of a list are skipped, so ",,5,,6,7,8" reads as 5, 6, 7, 8.
    EXPECT_EQ(element(5).r, (skin::rect{5, 6, 7, 8}));
}

TEST_F(parser, the_library_makes_every_kind_but_input)
{
    write("skin.ini", all + "[disp1]\nvalue=open\nmethod=text\nrect=0,0,10,10\ndigits=2\nfontname=Sans\n"
                            "[disp2]\nvalue=open\nmethod=History\nrect=0,0,10,10\nline_size=1\n"
                            "[disp3]\nvalue=open\nmethod=input\nrect=0,0,10,10\n");
    // Without a helper the library makes the elements itself, so their real types are checked with
    // dynamic_cast and element() must not be used here.
    window = std::make_unique<skin::skin_window>(u"plain");
    window->error_boxes = false;
    window->create(path);
    ASSERT_EQ(window->bindings.size(), 2u) << trace;
    EXPECT_NE(dynamic_cast<skin::disp_text*>(window->bindings[0].element.get()), nullptr);
    EXPECT_NE(dynamic_cast<skin::disp_graph*>(window->bindings[1].element.get()), nullptr);
    EXPECT_NE(trace.find("Error reading skin for plain\nCause: Unsupported method: input\nSection: disp3\n"),
              std::string::npos)
        << trace;
}

TEST_F(parser, products_repeated_sections_and_layering)
{
    // The products list is split at commas, its names are trimmed and must match whole: disp1
    // stays, while disp2, whose last name has one letter too many, is dropped without a report.
    const std::string ini = all +
                            "[disp1]\nvalue=open\nmethod=text\nrect=0,0,1,1\nproducts=other, korvalune \n"
                            "[disp2]\nvalue=open\nmethod=text\nrect=0,0,1,1\nproducts=other,korvalunex\n"
                            "[disp3]\nvalue=open\nmethod=fader\nrect=0,0,1,1\n"
                            "[disp1]\nvalue=open\nmethod=text\nrect=0,0,2,2\n";
    ASSERT_EQ(parse(ini), "");
    const std::vector<std::string> names = sections();
    EXPECT_FALSE(window->layered_allowed);
    EXPECT_FALSE(window->layered);
    // The repeated section is reported, and made again from the keys of
    // both (the first value of a key counts).
    EXPECT_EQ(names, (std::vector<std::string>{"disp1", "disp3", "disp1"}));
    EXPECT_EQ(reported(), std::vector<std::string>{"Duplicate disp section"});
    // The report names the section All, not the repeated disp1.
    EXPECT_NE(trace.find("Duplicate disp section\nSection: All\n"), std::string::npos);
    // Both have the rect 0,0,1,1: the 0,0,2,2 of the second disp1 is never reached.
    EXPECT_EQ(element(2).r, element(0).r);
}

TEST_F(parser, saved_toggle_states_of_another_version_go)
{
    const std::string ini = all + "[disp1]\nvalue=open\nmethod=text\nrect=0,0,1,1\nenabled=0\n"
                                  "[disp2]\nvalue=open\nmethod=text\nrect=0,0,1,1\n";
    ASSERT_EQ(parse(ini), "");
    EXPECT_FALSE(element(0).on);
    EXPECT_TRUE(element(1).on);
    // A saved state's key is toggle_, the skin's name, the CRC as eight hex digits with leading
    // zeros, an underscore, the section and _enabled. Name and CRC stand together without a
    // separator.
    const std::u16string crc = cl::format(u"%08x", window->skin_crc);
    ASSERT_EQ(crc.size(), 8u);
    // States for this file turn disp1 on and disp2 off; those of another
    // file's CRC, or another skin's, are left alone or removed.
    host.put_string(u"net(1)_a", u"toggle_Test" + crc + u"_disp1_enabled", u"1", true);
    host.put_string(u"net(1)_a", u"toggle_Test" + crc + u"_disp2_enabled", u"0", true);
    host.put_string(u"net(1)_a", u"toggle_Test0badcafe_disp1_enabled", u"1", true);
    host.put_string(u"net(1)_a", u"toggle_Other0badcafe_disp1_enabled", u"1", true);
    host.put_string(u"net(1)_a", u"x_pos", u"5", true);
    // The same text gives the same CRC, so the saved states win over the enabled keys: disp1 has
    // enabled=0 but comes up on.
    ASSERT_EQ(parse(ini), "");
    EXPECT_TRUE(element(0).on);
    EXPECT_FALSE(element(1).on);
    std::vector<std::u16string> lines;
    host.get_section(u"net(1)_a", lines, 0);
    std::vector<std::string> kept;
    for (const auto& l : lines) kept.push_back(narrow(l));
    // Only the state with this skin's name and a foreign CRC is gone; the other skin's state and
    // x_pos stay.
    EXPECT_EQ(kept, (std::vector<std::string>{"toggle_Test" + narrow(crc) + "_disp1_enabled=1",
                                              "toggle_Test" + narrow(crc) + "_disp2_enabled=0",
                                              "toggle_Other0badcafe_disp1_enabled=1", "x_pos=5"}));
    // Another file (another CRC): the states go and "enabled" counts again.
    ASSERT_EQ(parse(ini + "; changed\n"), "");
    EXPECT_FALSE(element(0).on);
    EXPECT_TRUE(element(1).on);
    host.get_section(u"net(1)_a", lines, 0);
    // What remains is the other skin's state and x_pos.
    EXPECT_EQ(lines.size(), 2u);
}

TEST_F(parser, remote_keys_and_display_keys)
{
    // Key numbers start at 1 and slots at 0, so display_key16 fills slot 15. An empty display_key4
    // gives way to the second key name with the same number, whose DISP_AREA is then looked up.
    const std::string ini = all +
                            "main_rect=10,5,10,15\ndisplay_key1=disp_area\nlogitech_key2=disp_text\n"
                            "display_key3=disp_missing\ndisplay_key4=\nlogitech_key4=DISP_AREA\n"
                            "display_key16=disp_area\n"
                            "[disp_area]\nmethod=activearea\nrect=0,0,10,10\n"
                            "[disp_text]\nvalue=open\nmethod=text\nrect=0,0,10,10\n";
    // Display keys that name a wrong or missing section are reported to the trace and leave their
    // slot null; they do not make create throw.
    ASSERT_EQ(parse(ini, true), "");
    // Equal left and right edges, here 10 and 10, stand for the full width, 0 to 100. The delivery
    // canvas takes the size of this rectangle: 100 by 15 - 5 = 10.
    EXPECT_EQ(window->main_rect, (skin::rect{0, 5, 100, 15}));
    EXPECT_EQ(window->delivery.width, 100);
    EXPECT_EQ(window->delivery.height, 10);
    EXPECT_EQ(window->repaint_interval_ms, 100u);
    EXPECT_EQ(window->display_keys[0], window->bindings[0].element.get());
    EXPECT_EQ(window->display_keys[15], window->bindings[0].element.get());
    EXPECT_EQ(window->display_keys[1], nullptr);
    EXPECT_EQ(window->display_keys[2], nullptr);
    EXPECT_EQ(window->display_keys[3], nullptr);   // names match with regard to case
    EXPECT_NE(trace.find("Cause: section disp_text no activearea, for ext_display_key_sect2\n"), std::string::npos);
    EXPECT_NE(trace.find("Cause: section disp_missing not found for ext_display_key_sect3\n"), std::string::npos);
    EXPECT_NE(trace.find("Cause: section DISP_AREA not found for ext_display_key_sect4\n"), std::string::npos);

    // The main rectangle is read unless the host says otherwise, and must lie
    // on the background.
    ASSERT_EQ(parse(all + "main_rect=0,0,101,20\n", true), "Cause: Rectangle exceeds background boundaries\n"
                                                           "Section: All\nFile: C:\\skins\\test\\skin.ini");
    write("skin.ini", all + "main_rect=0,0,101,20\n");
    window = std::make_unique<skin::skin_window>(u"w", std::make_unique<test_helper>());
    window->remote = true;
    // With this off the key is not even checked: the rectangle that was just refused does no harm,
    // and the whole background is used. It has to be set before create.
    window->read_main_rect = false;
    window->create(path);
    EXPECT_EQ(window->main_rect, (skin::rect{0, 0, 100, 20}));
    // Not remote: no main rectangle, no display keys.
    ASSERT_EQ(parse(ini), "");
    EXPECT_EQ(window->delivery.pixels, nullptr);
    EXPECT_EQ(window->display_keys[0], nullptr);
}

TEST_F(parser, errors_go_to_the_trace_and_a_box_while_boxes_are_on)
{
    const std::string ini = all + "[disp1]\nvalue=nothing\nmethod=text\n";
    // The timing switch is read from the host's ini, not from the skin; the second window's helper
    // has no host, so there it stays off.
    host.put_string(u"All", u"skin_timing", u"1", true);
    ASSERT_EQ(parse(ini), "");
    EXPECT_TRUE(window->skin_timing);
    // parse turns the boxes off, so the unknown variable must not have opened one.
    EXPECT_EQ(message_boxes().find("Unknown variable"), std::string::npos);
    write("skin.ini", ini);
    window = std::make_unique<skin::skin_window>(u"boxed", std::make_unique<test_helper>());
    // error_boxes keeps its default here, which is on. The failing section still does not make
    // create throw, so no catch is needed.
    window->create(path);
    EXPECT_FALSE(window->skin_timing);
    const std::string boxes = message_boxes();
    EXPECT_NE(boxes.find("title Error loading skin"), std::string::npos) << boxes;
    EXPECT_NE(boxes.find("Error reading skin for boxed\nCause: Unknown variable\nSection: disp1\nFile: "
                         "C:\\skins\\test\\skin.ini"),
              std::string::npos)
        << boxes;
}

}  // namespace
