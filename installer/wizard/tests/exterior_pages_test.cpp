// exterior_pages_test.cpp: the welcome and finish pages run on the headless
// sheet by a script of user actions: language choice, the administrator
// warning, the finish page after success and failure, its links and check
// boxes; and the wizard's run without a display or pages.
#include "installer/wizard/exterior_pages.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>

#include "common/security/admin.h"
#include "common/security/impersonation.h"
#include "common/trace/string_trace.h"
#include "common/trace/tracer.h"
#include "installer/wizard/wizard_sheet.h"
#include "platform/gui/dialog.h"
#include "platform/gui/gdi_objects.h"
#include "platform/gui/window_system.h"
#include "platform/gui/wizard_driver.h"
#include "platform/machine/test_root.h"
#include "platform/win32/security/accounts.h"

namespace {

using gui::wizard_action;

// Plays scripts of user actions against a wizard of two pages, welcome as page 0 and finish as
// page 1. A test prepares the fixture's data, calls build(), sets success or reboot_needed on the
// wizard where the finish page depends on them, and calls run(), which leaves the snapshots in
// transcript. The pages get pointers to the fixture's members, and through these the chosen
// language and the box states come back. The result is 1 for Finish, 0 for Cancel or a language
// change, and -1 when nothing can drive the wizard further.
class exterior_pages : public ::testing::Test {
protected:
    exterior_pages()
    {
        cl::tracer_add(&cl::msg_tracer, &sink);
        // The page lists the current language, 0x409, under this text and not as "English". The
        // table is global, so the destructor takes the entry out again.
        cl::ml.strings[u"language_local"].text = u"English (own)";
        languages.languages.push_back({u"English", {0x409}, 0});
        languages.languages.push_back({u"Deutsch", {0x407, 0x409}, 0});
        languages.languages.push_back({u"Suomi", {0x40B, 0x409}, 0});
    }
    ~exterior_pages() override
    {
        cl::tracer_remove(&cl::msg_tracer, &sink);
        cl::ml.strings.erase(u"language_local");
    }
    // A wizard of the welcome page and a finish page.
    void build(setup::wizard_sheet& wizard, const char16_t* admin_warning = nullptr)
    {
        ASSERT_TRUE(wizard.add_welcome_page(&languages, u"Welcome", u"Body", u"Note", nullptr, nullptr, &language,
                                            admin_warning));
        ASSERT_TRUE(wizard.add_finish_page(u"Done", u"Sub", u"Bye", u"Failed", u"It failed", &finish_text,
                                           u"Restart", &ok_link, &ok_target, &fail_link, &fail_target, &boxes));
    }
    // The driver needs its script before the wizard's run(), which returns when the wizard has
    // ended; finishing the driver afterwards yields the snapshots.
    int run(setup::wizard_sheet& wizard, std::vector<wizard_action> script, std::vector<int32_t> answers = {})
    {
        gui::wizard_driver_start(std::move(script), std::move(answers));
        int result = wizard.run();
        transcript = gui::wizard_driver_finish();
        return result;
    }

    machine::test_root root;
    std::string trace;
    cl::string_trace sink{&trace};
    cl::ml_language_list languages;
    uint16_t language = 0x409;
    std::u16string finish_text = u"All done.";
    std::u16string ok_link = u"<a>Read the notes</a>", ok_target = u"https://example.invalid/notes";
    std::u16string fail_link = u"<a>Open the log</a>", fail_target = u"C:\\Windows\\setup.log";
    std::vector<setup::finish_checkbox> boxes = std::vector<setup::finish_checkbox>(2);
    gui::wizard_transcript transcript;
};

TEST_F(exterior_pages, choosing_another_language_stores_it_and_cancels)
{
    setup::wizard_sheet wizard(u"Setup", nullptr, nullptr);
    build(wizard);
    EXPECT_EQ(run(wizard, {wizard_action::choose(257, u"Suomi")}), 0);
    // The first id of the chosen entry, {0x40B, 0x409}, is stored. The result 0 equals that of
    // Cancel, so it is the changed value that tells a language change from a cancel.
    EXPECT_EQ(language, 0x40B);
    ASSERT_FALSE(transcript.steps.empty());
    const gui::page_snapshot& first = transcript.steps.front();
    EXPECT_EQ(first.page, 0);
    EXPECT_TRUE(first.next);
    EXPECT_FALSE(first.back);
    EXPECT_TRUE(first.cancel);
    EXPECT_EQ(first.control(257)->text, u"English (own)");
    EXPECT_EQ(first.control(256)->text, u"Welcome");
    EXPECT_FALSE(transcript.script_ran_out);
    // The wizard's run() empties the page list, so the pages must be added anew before another
    // run.
    EXPECT_TRUE(wizard.pages.empty());
}

TEST_F(exterior_pages, choosing_the_current_language_does_nothing)
{
    setup::wizard_sheet wizard(u"Setup", nullptr, nullptr);
    build(wizard);
    // Without success, and with no restart needed, the finish page would keep Finish disabled and
    // the script could not end with 1.
    wizard.success = true;
    EXPECT_EQ(run(wizard, {wizard_action::choose(257, u"English (own)"), wizard_action::press(gui::id_next),
                           wizard_action::press(gui::id_finish)}),
              1);
    EXPECT_EQ(language, 0x409);
    // Three actions give four snapshots: one ahead of each action and one at the end. So steps[1]
    // was taken after the choice and before Next, still on page 0.
    ASSERT_EQ(transcript.steps.size(), 4u);
    EXPECT_EQ(transcript.steps[1].page, 0);
    EXPECT_EQ(transcript.steps[2].page, 1);
}

TEST_F(exterior_pages, a_user_without_administrator_rights_sees_the_warning_and_no_button)
{
    setup::wizard_sheet wizard(u"Setup", nullptr, nullptr);
    build(wizard, u"You need administrator rights.");
    cl::user_impersonation restricted;
    ASSERT_TRUE(cl::user_impersonation_begin(restricted, u"", u"", win::logon32_logon_interactive));
    // Guards the premise: if the impersonated user still counted as an administrator, the checks
    // below would test the wrong case.
    ASSERT_FALSE(cl::is_user_admin());
    // Next is disabled, so the script's one action cannot be carried out, the script runs out and
    // the wizard ends with -1.
    EXPECT_EQ(run(wizard, {wizard_action::press(gui::id_next)}), -1);
    EXPECT_TRUE(transcript.script_ran_out) << "Next could not be pressed";
    const gui::page_snapshot& s = transcript.steps.front();
    EXPECT_EQ(s.page, 0);
    EXPECT_FALSE(s.next);
    EXPECT_FALSE(s.back);
    EXPECT_FALSE(s.finish);
    EXPECT_TRUE(s.cancel);
    EXPECT_TRUE(s.control(260)->visible);
    EXPECT_EQ(s.control(260)->text, u"You need administrator rights.");
    EXPECT_TRUE(s.control(259)->visible);
    EXPECT_FALSE(s.control(258)->visible);
    EXPECT_FALSE(s.control(262)->visible);
    EXPECT_EQ(gui::last_message_beep(), gui::mb_iconerror);
}

TEST_F(exterior_pages, an_administrator_gets_next_and_the_warning_stays_hidden)
{
    setup::wizard_sheet wizard(u"Setup", nullptr, nullptr);
    build(wizard, u"You need administrator rights.");
    // The warning text is passed here too; the user's rights decide whether control 260 shows it.
    EXPECT_EQ(run(wizard, {wizard_action::press(gui::id_cancel)}), 0);
    const gui::page_snapshot& s = transcript.steps.front();
    EXPECT_TRUE(s.next);
    EXPECT_FALSE(s.control(260)->visible);
    EXPECT_TRUE(s.control(258)->visible);
}

TEST_F(exterior_pages, finish_after_success_shows_the_boxes_and_returns_their_state)
{
    boxes[0] = {u"Start now", true, true, 1};
    // Apart from the text this differs from the first box in its third value; false there keeps
    // control 513 off the page.
    boxes[1] = {u"Hidden", true, false, 1};
    setup::wizard_sheet wizard(u"Setup", nullptr, nullptr);
    build(wizard);
    wizard.success = true;
    EXPECT_EQ(run(wizard, {wizard_action::press(gui::id_next), wizard_action::tick(512), wizard_action::click_link(262),
                           wizard_action::press(gui::id_finish)}),
              1);
    ASSERT_EQ(transcript.steps.size(), 5u);
    // Taken after Next and before the tick, so box 512 still shows its initial check, while boxes,
    // read after the run, holds the unticked state.
    const gui::page_snapshot& s = transcript.steps[1];
    EXPECT_EQ(s.page, 1);
    EXPECT_TRUE(s.finish);
    EXPECT_FALSE(s.next);
    EXPECT_EQ(s.control(258)->text, u"All done.");
    EXPECT_TRUE(s.control(262)->visible);
    EXPECT_EQ(s.control(262)->text, ok_link);
    EXPECT_TRUE(s.control(512)->visible);
    EXPECT_EQ(s.control(512)->check, gui::bst_checked);
    EXPECT_FALSE(s.control(513)->visible);
    EXPECT_FALSE(s.control(263)->visible);
    EXPECT_FALSE(boxes[0].checked) << "ticked off before Finish";
    EXPECT_FALSE(boxes[1].checked) << "a hidden box reads unchecked";
    EXPECT_NE(trace.find("open url \"https://example.invalid/notes\""), std::string::npos);
    // The shell was asked to open it (the desktop's opener on X11).
    std::ifstream log(root.path() / "shell_execute.log");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(log), {}),
              "verb open file https://example.invalid/notes parameters  directory  show 1 answer 0\n");
}

TEST_F(exterior_pages, after_a_failure_finish_stays_disabled_and_the_link_opens_the_log)
{
    struct row {
        bool reboot;
        bool finish_enabled;
    };
    // After a failure Finish is offered just when a restart is needed; in that case control 261
    // takes the place of 259.
    for (const row& r : {row{false, false}, row{true, true}}) {
        trace.clear();
        setup::wizard_sheet wizard(u"Setup", nullptr, nullptr);
        build(wizard);
        wizard.success = false;
        wizard.reboot_needed = r.reboot;
        EXPECT_EQ(run(wizard, {wizard_action::press(gui::id_next), wizard_action::click_link(262),
                               wizard_action::press(gui::id_cancel)}),
                  0);
        const gui::page_snapshot& s = transcript.steps[1];
        EXPECT_EQ(s.page, 1);
        EXPECT_EQ(s.finish, r.finish_enabled);
        EXPECT_FALSE(s.control(256)->visible);
        EXPECT_TRUE(s.control(263)->visible);
        EXPECT_TRUE(s.control(264)->visible);
        EXPECT_EQ(s.control(257)->text, u"It failed");
        EXPECT_EQ(s.control(262)->text, fail_link);
        EXPECT_FALSE(s.control(512)->visible);
        EXPECT_FALSE(s.control(513)->visible);
        EXPECT_EQ(s.control(261)->visible, r.reboot);
        EXPECT_EQ(s.control(259)->visible, !r.reboot);
        EXPECT_NE(trace.find("open url \"C:\\Windows\\setup.log\""), std::string::npos);
    }
}

// The fonts of the shown page's controls by id (null where a control has none).
std::map<int32_t, gui::hfont> page_fonts(std::initializer_list<int32_t> ids)
{
    // Works while a wizard is up, because the sheet is found as the foreground window. Passing the
    // previous child to find_window_ex_a yields the next one until null. Ids such as 256 and 258
    // exist on both pages, so a control counts only if its page is visible.
    std::map<int32_t, gui::hfont> fonts;
    const gui::hwnd sheet = gui::get_foreground_window();
    for (gui::hwnd child = gui::find_window_ex_a(sheet, nullptr, nullptr, nullptr); child;
         child = gui::find_window_ex_a(sheet, child, nullptr, nullptr))
        for (int32_t id : ids)
            if (gui::hwnd c = gui::get_dlg_item(child, id); c && gui::is_window_visible(child))
                fonts[id] = reinterpret_cast<gui::hfont>(gui::send_message_w(c, gui::wm_getfont, 0, 0));
    return fonts;
}

TEST_F(exterior_pages, titles_show_in_the_bold_title_font)
{
    setup::wizard_sheet wizard(u"Setup", nullptr, nullptr);
    ASSERT_NE(wizard.title_font, nullptr);
    gui::logfont_w font;
    ASSERT_EQ(gui::get_object_w(wizard.title_font, sizeof font, &font), int32_t(sizeof font));
    EXPECT_EQ(font.weight, 700);
    // 12 × 96 / 72 = 16; the minus sign asks for that character height instead of a cell height.
    EXPECT_EQ(font.height, -16);   // 12 points at 96 pixels per inch
    EXPECT_EQ(std::u16string(font.face_name), u"Verdana Bold");
    build(wizard);
    wizard.success = true;
    std::map<int32_t, gui::hfont> welcome, finish;
    // The fonts are read in call steps, one on either page, because page_fonts() needs the page in
    // question on screen.
    EXPECT_EQ(run(wizard, {wizard_action::call([&] { welcome = page_fonts({256, 258}); }),
                           wizard_action::press(gui::id_next),
                           wizard_action::call([&] { finish = page_fonts({256, 258, 263}); }),
                           wizard_action::press(gui::id_finish)}),
              1);
    EXPECT_EQ(welcome[256], wizard.title_font);
    EXPECT_EQ(welcome[258], nullptr);
    EXPECT_EQ(finish[256], wizard.title_font);
    EXPECT_EQ(finish[258], nullptr);
    EXPECT_EQ(finish[263], wizard.title_font);   // the failure title
    // Counted while the first wizard still holds its font, so a second wizard adds one object and
    // its destructor, at the end of the block, takes that one away.
    const uint32_t before = gui::gdi_object_count();
    {
        setup::wizard_sheet other(u"Setup", nullptr, nullptr);
        EXPECT_EQ(gui::gdi_object_count(), before + 1);
    }
    EXPECT_EQ(gui::gdi_object_count(), before) << "the title font goes with its wizard";
}

TEST_F(exterior_pages, run_without_pages_or_without_display_and_script)
{
    setup::wizard_sheet empty(u"Setup", nullptr, nullptr);
    EXPECT_EQ(empty.run(), 0);
    setup::wizard_sheet wizard(u"Setup", nullptr, nullptr);
    build(wizard);
    // Pages but neither a script nor a display: the run gives up with -1 and still empties the
    // page list. The fixture's run() would start the driver, so the wizard is called directly.
    EXPECT_EQ(wizard.run(), -1);
    EXPECT_TRUE(wizard.pages.empty());
}

}  // namespace
