// wizard_sheet_test.cpp: the layouts of the finish and welcome pages as the
// dialog manager reads their templates, and the pages the wizard creates
// and destroys.
#include "installer/wizard/wizard_sheet.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/gui/dialog_template.h"

namespace {

// The parts of a dialog item that the tests compare. The order of the fields matters, since
// controls() fills them by position.
struct placed {
    int16_t x, y, cx, cy;
    uint32_t style;
    std::u16string text;
    std::u16string class_name;
};

// The controls of a built template by id (id 0 controls under 0, last wins).
std::map<uint16_t, placed> controls(cl::proppage_template& t, gui::dialog_layout* out = nullptr)
{
    size_t size = 0;
    const uint8_t* b = t.build(&size);
    auto layout = gui::read_dialog_template(b, size);
    EXPECT_TRUE(layout);
    std::map<uint16_t, placed> m;
    // A template that cannot be read fails the test but gives an empty map, so the caller runs on
    // and its own checks fail too.
    if (!layout) return m;
    // Callers look controls up with [], which adds a zeroed entry for an id that is not there.
    // Whether a control exists must therefore be asked with count(), and before any [] on the same
    // id.
    for (const gui::dialog_item& i : layout->items)
        m[i.id] = {i.x, i.y, i.cx, i.cy, i.style, i.title.text, i.class_name.text};
    if (out) *out = *layout;
    return m;
}

// Handles nothing: the pages made with it are never shown, and it is there because a page without
// a procedure is refused.
intptr_t no_proc(gui::hwnd, uint32_t, gui::wparam, gui::lparam) { return 0; }

// The finish page is laid out from the bottom: the boxes take their room from the body text, and
// what stands below the body moves up by the same amount.
TEST(wizard_sheet, finish_page_with_two_boxes_and_no_link)
{
    setup::wizard_sheet wizard(u"Setup", nullptr, nullptr);
    std::vector<setup::finish_checkbox> boxes(2);
    boxes[0].text = u"Start";
    boxes[1].text = u"Read me";
    std::u16string finish = u"Done.";
    wizard.fill_finish_template(u"Title", nullptr, nullptr, u"Failed", u"It failed", &finish, u"Restart", nullptr,
                                nullptr, nullptr, nullptr, &boxes);
    gui::dialog_layout layout;
    auto c = controls(wizard.finish_template, &layout);
    EXPECT_EQ(layout.cx, 317);
    EXPECT_EQ(layout.cy, 193);
    EXPECT_EQ(layout.title, u"Setup");
    EXPECT_EQ(c[258].x, 115);
    EXPECT_EQ(c[258].y, 63);
    EXPECT_EQ(c[258].cy, 65);
    EXPECT_EQ(c[259].y, 128);
    EXPECT_EQ(c[260].y, 128);
    EXPECT_EQ(c[261].y, 129);
    EXPECT_EQ(c[261].text, u"Restart");
    EXPECT_EQ(c.count(262), 0u);
    // The boxes have ids from 512 up. A box of one line is 10 high with a gap of 7 after it, so
    // the second stands 17 lower, at 176.
    EXPECT_EQ(c[512].y, 159);
    EXPECT_EQ(c[513].y, 176);
    EXPECT_EQ(c[512].cy, 10);
    EXPECT_EQ(c[513].cy, 10);
    EXPECT_EQ(c[513].text, u"Read me");
    EXPECT_EQ(c[513].style, 0x50012403u);
    EXPECT_EQ(c[263].text, u"Failed");
    EXPECT_EQ(c[263].style, 0x40000080u) << "the failure title starts hidden";
    EXPECT_EQ(c[264].style, 0x40000003u);
    EXPECT_EQ(wizard.failure_subtitle, u"It failed");
    // The sheet keeps the addresses of the text and the boxes, not copies, so both must stay alive
    // for as long as the sheet uses them.
    EXPECT_EQ(wizard.finish_text, &finish);
    EXPECT_EQ(wizard.checkboxes, &boxes);
}

TEST(wizard_sheet, finish_page_link_and_box_heights)
{
    struct row {
        bool link;
        std::vector<int32_t> lines;
        // The expected body height and the y of the link and of the closing line; -1 stands for no
        // link and is not compared.
        int16_t body_height, link_y, closing_y;
        std::vector<int16_t> box_y;
    };
    // A box takes 8 per line plus 2, and a gap of 7: 17 for one line, 25 for two, 33 for three.
    // The last row thus has a body of 99 - 17 - 33 = 49, which ends at 63 + 49 = 112, where the
    // closing line starts. The first box follows 31 lower at 143 and the second 17 below it at
    // 160. A link takes 31 more from the body, hence 68 in place of 99.
    const std::vector<row> rows = {
        {true, {}, 68, 131, 162, {}},
        {false, {}, 99, -1, 162, {}},
        {true, {2}, 68 - 25, 106, 137, {168}},
        {false, {1, 3}, 99 - 17 - 33, -1, 112, {143, 160}},
    };
    for (const row& r : rows) {
        setup::wizard_sheet wizard(u"Setup", nullptr, nullptr);
        std::vector<setup::finish_checkbox> boxes(r.lines.size());
        for (size_t i = 0; i < boxes.size(); ++i) boxes[i].lines = r.lines[i];
        std::u16string link = u"log";
        // A missing link and an empty list are both passed as null, the way a caller without them
        // would do it.
        wizard.fill_finish_template(nullptr, nullptr, u"Bye", u"F", u"S", nullptr, u"R", nullptr, nullptr,
                                    r.link ? &link : nullptr, nullptr, boxes.empty() ? nullptr : &boxes);
        auto c = controls(wizard.finish_template);
        EXPECT_EQ(c[258].cy, r.body_height);
        if (r.link) {
            EXPECT_EQ(c[262].y, r.link_y);
            EXPECT_EQ(c[262].class_name, u"SysLink");
        } else {
            EXPECT_EQ(c.count(262), 0u);
        }
        EXPECT_EQ(c[259].y, r.closing_y);
        EXPECT_EQ(c[259].text, u"Bye");
        for (size_t i = 0; i < r.box_y.size(); ++i) {
            EXPECT_EQ(c[uint16_t(512 + i)].y, r.box_y[i]);
            // The height follows from the box's own number of lines: three lines give 8 * 3 + 2 =
            // 26.
            EXPECT_EQ(c[uint16_t(512 + i)].cy, 8 * r.lines[i] + 2);
        }
    }
}

// The welcome page reads its texts and the current language from the shared cl::ml, so the fixture
// erases the keys its tests set and puts the language back.
class welcome : public ::testing::Test {
protected:
    ~welcome() override
    {
        // The list must name each key a test sets through set(), or its text would reach later
        // tests. A key that was not set is simply not found.
        for (const char16_t* key : {u"translator", u"translator_name", u"translator_msg", u"welcome_lang_syslink",
                                    u"wizard_lang_line"})
            cl::ml.strings.erase(std::u16string(key));
        cl::ml.language_id = saved_language;
    }
    void set(const char16_t* key, std::u16string text) { cl::ml.strings[key].text = std::move(text); }
    // Read when the fixture is made, before a test body can change the language.
    uint16_t saved_language = cl::ml.language_id;
    cl::ml_language_list languages;
    uint16_t language = 0x409;
};

TEST_F(welcome, exterior_layout_with_note_link_and_admin_warning)
{
    set(u"wizard_lang_line", u"Language:");
    setup::wizard_sheet wizard(u"Setup", nullptr, nullptr);
    wizard.fill_welcome_template(&languages, u"Welcome", u"Body", u"Note", u"https://example.invalid/", nullptr,
                                 &language, u"No admin");
    auto c = controls(wizard.welcome_template);
    EXPECT_EQ(c[256].text, u"Welcome");
    EXPECT_EQ(c[258].cy, 153);
    EXPECT_EQ(c[261].style, 0x50000003u);
    EXPECT_EQ(c[262].class_name, u"SysLink");
    EXPECT_EQ(c[262].cy, 72);
    EXPECT_EQ(c[259].style, 0x40000003u);
    EXPECT_EQ(c[260].style, 0x40000080u);
    // The warning is in the template from the start, with the same style as the hidden failure
    // title of the finish page; has_admin_warning records that there is one.
    EXPECT_EQ(c[260].text, u"No admin");
    // The label has no id of its own, so it is found under 0, where controls() keeps the last such
    // item.
    EXPECT_EQ(c[0].text, u"Language:");
    EXPECT_EQ(c[0].y, 148);
    EXPECT_EQ(c[257].style, 0x50210103u);
    EXPECT_EQ(c[257].cy, 60);
    // No translator strings are set and no language file is passed, so neither line at the bottom
    // is made.
    EXPECT_EQ(c.count(263) + c.count(264), 0u);
    EXPECT_TRUE(wizard.has_admin_warning);
    EXPECT_EQ(wizard.link_target, u"https://example.invalid/");
    // The sheet keeps the pointer and not the value, so the variable must outlive its use by the
    // sheet.
    EXPECT_EQ(wizard.language_id, &language);
}

TEST_F(welcome, note_without_link_is_a_text_and_no_warning)
{
    setup::wizard_sheet wizard(u"Setup", nullptr, nullptr);
    wizard.fill_welcome_template(&languages, nullptr, nullptr, u"Note", nullptr, nullptr, &language, nullptr);
    auto c = controls(wizard.welcome_template);
    // Title, body and warning were passed as null and are left out of the template altogether, not
    // added with empty texts.
    EXPECT_EQ(c.count(256) + c.count(258) + c.count(259) + c.count(260), 0u);
    EXPECT_EQ(c[262].class_name, u"");
    // A missing control would also have an empty class name, so it is this height that proves the
    // note is there.
    EXPECT_EQ(c[262].cy, 129);
    EXPECT_FALSE(wizard.has_admin_warning);
    EXPECT_TRUE(wizard.link_target.empty());
}

// The bottom line of the welcome page has three forms: the translator with a link, the translator
// as plain text, or a link to the language file. The rows show which strings lead to which.
TEST_F(welcome, translator_line_and_language_link)
{
    // Flipping the lowest bit gives an id that surely differs from the system's, whatever the
    // machine's language; with equal ids the language link would not appear.
    cl::ml.language_id = uint16_t(cl::system_language_id() ^ 0x1);
    struct row {
        // Null leaves the string out of the table, while an empty text sets it to nothing; the two
        // are separate cases.
        const char16_t *translator, *name, *message;
        uint16_t id;   // of the line at y 176
        std::u16string text;
    };
    // The name becomes a link when there is a message to go with it, and with an empty message the
    // line is plain text under id 0. Without a name the translator line gives way to the language
    // link, even if the other two strings are set.
    const std::vector<row> rows = {
        {u"By", u"Ann", u"Thanks", 263, u"By <a>Ann</a>"},
        {u"By", u"Ann", u"", 0, u"By Ann"},
        {u"By", u"", u"Thanks", 264, u"See <a>lang.txt</a>"},
        {nullptr, nullptr, nullptr, 264, u"See <a>lang.txt</a>"},
    };
    for (const row& r : rows) {
        // The strings last from one row to the next, so without this a row with null entries would
        // still find the texts of the row before it.
        for (const char16_t* key : {u"translator", u"translator_name", u"translator_msg"})
            cl::ml.strings.erase(std::u16string(key));
        if (r.translator) set(u"translator", r.translator);
        if (r.name) set(u"translator_name", r.name);
        if (r.message) set(u"translator_msg", r.message);
        set(u"welcome_lang_syslink", u"See <a>%?</a>");
        setup::wizard_sheet wizard(u"Setup", nullptr, nullptr);
        wizard.fill_welcome_template(&languages, u"W", nullptr, nullptr, nullptr, u"lang.txt", &language, nullptr);
        gui::dialog_layout layout;
        controls(wizard.welcome_template, &layout);
        // The bottom line is the last item of the template. It is taken from the layout because
        // the map cannot tell it from other items with id 0.
        const gui::dialog_item& last = layout.items.back();
        EXPECT_EQ(last.y, 176);
        EXPECT_EQ(last.id, r.id);
        EXPECT_EQ(last.title.text, r.text);
        const int n = (r.id == 263 || r.id == 264) ? 1 : 0;
        EXPECT_EQ(last.class_name.text == u"SysLink", n == 1);
        // The plain translator line takes the place of the language link, although a file name was
        // passed.
        if (r.id == 0) {
            EXPECT_EQ(std::count_if(layout.items.begin(), layout.items.end(),
                                    [](const gui::dialog_item& i) { return i.id == 264; }),
                      0);
        }
    }

    // In the system's own language the language link is left out.
    cl::ml.language_id = cl::system_language_id();
    // Cleared again so that this case does not depend on which row of the table came last.
    for (const char16_t* key : {u"translator", u"translator_name", u"translator_msg"})
        cl::ml.strings.erase(std::u16string(key));
    setup::wizard_sheet wizard(u"Setup", nullptr, nullptr);
    wizard.fill_welcome_template(&languages, u"W", nullptr, nullptr, nullptr, u"lang.txt", &language, nullptr);
    gui::dialog_layout layout;
    controls(wizard.welcome_template, &layout);
    // With no translator and no language link, the language list 257 is the last item.
    EXPECT_EQ(layout.items.back().id, 257);
}

TEST(wizard_sheet, pages_are_created_in_order_and_refused_without_procedure)
{
    setup::wizard_sheet wizard(u"Setup", nullptr, nullptr);
    cl::proppage_template first, second;
    first.set_size(317, 143);
    EXPECT_TRUE(wizard.add_interior_page(first, no_proc, 7, u"Head", u"Sub"));
    EXPECT_TRUE(wizard.add_page_indirect(false, second, no_proc, 8, nullptr, nullptr));
    // A page without a procedure is refused and must leave no trace: the list still holds two
    // pages.
    EXPECT_FALSE(wizard.add_page_indirect(false, second, nullptr, 9, nullptr, nullptr));
    ASSERT_EQ(wizard.pages.size(), 2u);
    const gui::prop_sheet_page_object& a = *wizard.pages[0];
    EXPECT_EQ(a.description.flags, gui::psp_dlgindirect | gui::psp_useheadertitle | gui::psp_useheadersubtitle);
    EXPECT_EQ(a.description.param, 7);
    EXPECT_EQ(a.header_title, u"Head");
    EXPECT_EQ(a.header_subtitle, u"Sub");
    auto layout = gui::read_dialog_template(static_cast<const uint8_t*>(a.description.dialog_template), 1024);
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->cx, 317);
    const gui::prop_sheet_page_object& b = *wizard.pages[1];
    // Null titles select the flag that hides the header, in place of the two flags that announce a
    // title and a subtitle.
    EXPECT_EQ(b.description.flags, gui::psp_dlgindirect | gui::psp_hideheader);
    EXPECT_TRUE(b.header_title.empty());
    // The wizard destroys the pages it never handed to a sheet (the
    // sanitizer's leak check sees it).
}

}  // namespace
