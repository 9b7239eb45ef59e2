// option_pages_test.cpp: the agreement, restore-point, usage-statistics,
// Vista and TCP settings pages on the headless sheet, driven by script: the
// agreement's check box unlocking Next (also from the keyboard), the choices
// stored in the wizard data with their trace lines, the Vista picture that
// makes the wizard taller while its page shows, and the TCP page passed over.
#include "installer/wizard/option_pages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <cstring>
#include <fstream>

#include "common/registry/winreg_key.h"
#include "common/trace/string_trace.h"
#include "common/trace/tracer.h"
#include "installer/main/install_settings.h"
#include "installer/wizard/tests/scoped_texts.h"
#include "installer/wizard/install_wizard.h"
#include "installer/wizard/wizard_sheet.h"
#include "platform/gui/dialog.h"
#include "platform/gui/prop_sheet.h"
#include "platform/gui/window_system.h"
#include "platform/gui/wizard_driver.h"
#include "platform/machine/test_root.h"

namespace {

using gui::wizard_action;
namespace fs = std::filesystem;

// A step that changes nothing, so that the transcript shows the page.
wizard_action look() { return wizard_action::tick(0); }

// The control of the page the wizard shows.
gui::hwnd shown_control(int32_t id)
{
    // The sheet is taken to be the foreground window. Pages that are not showing can be its
    // children too and may use the same id, as 768 is used on several pages, so the visible page
    // decides. The result is null if no visible page has the control.
    const gui::hwnd sheet = gui::get_foreground_window();
    for (gui::hwnd page = gui::find_window_ex_a(sheet, nullptr, nullptr, nullptr); page;
         page = gui::find_window_ex_a(sheet, page, nullptr, nullptr))
        if (gui::is_window_visible(page))
            if (gui::hwnd c = gui::get_dlg_item(page, id)) return c;
    return nullptr;
}

// Sets up one or two option pages per test on a headless sheet, drives them by script, and checks
// both the snapshots and what ended up in the wizard data. As the tests' indexes show, a snapshot
// holds the page as it stood before its step, and call steps leave none; keep this in mind when
// changing a script, because the indexes shift. The global settings are saved first and put back
// at the end.
struct option_pages : ::testing::Test {
    machine::test_root root;
    scoped_texts texts{"lic_info", "lic_agree", "lic_header", "lic_subheader", "rp_info", "rp_check", "rp_header",
                       "rp_subheader", "usage_stats_chk", "usage_stats_metadata_chk", "usage_stats_metadata_info",
                       "usage_stats", "usage_stats_subheader", "vista_warn_info", "vista_header", "vista_subheader",
                       "tcp_info", "tcp_check", "tcp_header", "tcp_subheader", "usage_stats_metadata_url",
                       "rp_uninst_info", "product", "vista_warn_image"};
    setup::install_settings saved = setup::settings();
    std::string trace;
    cl::string_trace sink{&trace};
    setup::wizard_sheet wizard{u"Setup", nullptr, nullptr};
    setup::wizard_data data;
    cl::proppage_template page_template;
    std::u16string finish_text;
    gui::wizard_transcript transcript;

    option_pages()
    {
        // The placeholder takes the product's name, so the restore-point page shows "undo
        // Korvalune later".
        texts.set("rp_uninst_info", u"undo %1 later");
        texts.set("product", u"Korvalune");
        texts.set("usage_stats_metadata_url", u"https://example.invalid/metadata");
        cl::tracer_add(&cl::msg_tracer, &sink);
        data.wizard = &wizard;
    }
    ~option_pages() override
    {
        cl::tracer_remove(&cl::msg_tracer, &sink);
        setup::settings() = saved;
    }
    int run(std::vector<wizard_action> script)
    {
        // Gives Next a page to go to. It is added after the tested pages, so with one option page
        // before it the finish page has index 1.
        wizard.add_finish_page(u"Done", nullptr, nullptr, u"F", u"S", &finish_text, u"R", nullptr, nullptr, nullptr,
                               nullptr, nullptr);
        gui::wizard_driver_start(std::move(script), {});
        const int result = wizard.run();
        transcript = gui::wizard_driver_finish();
        // Catches a script that gave up waiting, which could otherwise pass for a page in the
        // wrong state.
        EXPECT_FALSE(transcript.wait_failed);
        return result;
    }
};

TEST_F(option_pages, the_agreement_unlocks_next_by_mouse_and_keyboard)
{
    data.license_text = u"line one\r\nline two\r\n";
    ASSERT_TRUE(setup::setup_license_page(wizard, u"Caption", data, page_template));
    // The box is ticked, unticked and then ticked by keyboard. The call step leaves no snapshot,
    // so the look after it is steps[4] and the cancel is steps[6].
    EXPECT_EQ(run({look(), wizard_action::tick(768), wizard_action::tick(768), look(),
                   wizard_action::call([] {
                       // The space key on the check box.
                       gui::post_message_w(shown_control(768), gui::wm_char, gui::vk_space, 0);
                   }),
                   look(), wizard_action::press(gui::id_next), wizard_action::press(gui::id_cancel)}),
              0);
    ASSERT_GE(transcript.steps.size(), 5u);
    const gui::page_snapshot& first = transcript.steps[0];
    EXPECT_EQ(first.header_title, u"lic_header");
    EXPECT_EQ(first.control(769)->text, u"line one\r\nline two\r\n");
    EXPECT_EQ(first.control(0)->text, u"lic_info");
    EXPECT_TRUE(first.back);
    EXPECT_FALSE(first.next);
    EXPECT_TRUE(transcript.steps[2].next) << "ticked";
    EXPECT_FALSE(transcript.steps[3].next) << "unticked";
    EXPECT_TRUE(transcript.steps[4].next) << "ticked by the space key";
    EXPECT_EQ(transcript.steps[6].page, 1) << "Next went on";
    // Not the sheet's index checked just above, though both are 1: this is the agreement's own
    // page number in the wizard data, where the restore-point page has 3 and the Vista page 10.
    // The finish page leaves it as it was.
    EXPECT_EQ(data.current_page, 1);
    EXPECT_EQ(transcript.boxes.size(), 0u) << "no running program to warn about";
}

TEST_F(option_pages, without_the_welcome_page_the_agreement_has_no_back)
{
    // The agreement is then the first page, so Back has to stay disabled, even after the tick that
    // unlocks Next.
    setup::settings().skip_inst_welcome = true;
    ASSERT_TRUE(setup::setup_license_page(wizard, u"Caption", data, page_template));
    EXPECT_EQ(run({wizard_action::tick(768), look(), wizard_action::press(gui::id_cancel)}), 0);
    EXPECT_FALSE(transcript.steps[0].back);
    EXPECT_FALSE(transcript.steps[1].back);
    EXPECT_TRUE(transcript.steps[1].next);
}

TEST_F(option_pages, the_restore_point_choice_is_kept)
{
    ASSERT_TRUE(setup::add_restore_point_page(wizard, u"Caption", data, page_template));
    // The box starts checked, so one tick clears it, and the cleared choice is in the wizard data
    // after Next.
    EXPECT_EQ(run({wizard_action::tick(768), wizard_action::press(gui::id_next), wizard_action::press(gui::id_cancel)}),
              0);
    const gui::page_snapshot& first = transcript.steps[0];
    EXPECT_EQ(first.control(768)->check, gui::bst_checked) << "from the wizard data";
    EXPECT_EQ(first.header_title, u"rp_header");
    bool found = false;
    // The text is searched for among all controls of the page, so the test does not depend on the
    // id of the control that shows it.
    for (const gui::control_snapshot& c : first.controls) found |= c.text == u"undo Korvalune later";
    EXPECT_TRUE(found);
    EXPECT_FALSE(data.restore_point);
    EXPECT_EQ(data.current_page, 3);
}

TEST_F(option_pages, usage_statistics_store_both_choices_and_trace_them)
{
    struct row {
        bool metadata;
        const char* log;
    };
    // The link is clicked before Next is pressed, so its line comes first; the choices are traced
    // on Next. In the second row the page has no metadata box, and the steps for 769 and 770 leave
    // no trace.
    for (const row& r : {row{true, "open url \"https://example.invalid/metadata\"\nsend_usage_stats=1 user selected\n"
                                   "send_usage_stats_metadata=1 user selected\n"},
                         row{false, "send_usage_stats=1 user selected\n"}}) {
        // One trace string serves both rows, so the first row's lines are cleared away before the
        // second is compared.
        trace.clear();
        setup::settings().metadata_checkbox = r.metadata;
        setup::wizard_sheet sheet{u"Setup", nullptr, nullptr};
        setup::wizard_data choices;
        // Both choices start out false, so a single tick turns each one on, and a true value
        // afterwards can only come from the page.
        choices.usage_stats = false;
        choices.usage_metadata = false;
        ASSERT_TRUE(setup::add_usage_stats_page(sheet, u"Caption", choices, page_template));
        sheet.add_finish_page(u"Done", nullptr, nullptr, u"F", u"S", &finish_text, u"R", nullptr, nullptr, nullptr,
                              nullptr, nullptr);
        gui::wizard_driver_start({wizard_action::tick(768), wizard_action::tick(769), wizard_action::click_link(770),
                                  wizard_action::press(gui::id_next), wizard_action::press(gui::id_cancel)},
                                 {});
        EXPECT_EQ(sheet.run(), 0);
        transcript = gui::wizard_driver_finish();
        EXPECT_TRUE(transcript.steps[0].back && transcript.steps[0].next);
        EXPECT_EQ(transcript.steps[0].control(769) != nullptr, r.metadata);
        EXPECT_TRUE(choices.usage_stats);
        // Stays false in the second row, where there is no box to tick.
        EXPECT_EQ(choices.usage_metadata, r.metadata);
        EXPECT_EQ(choices.current_page, 17);
        EXPECT_EQ(trace, r.log);
    }
}

// A 24-bit BMP file of the size, all black.
void write_bmp(const fs::path& file, int32_t width, int32_t height)
{
    // BMP rows are padded to a multiple of four bytes. For 20 by 155 pixels a row is 60 bytes, the
    // image 9300 and the file 9354, the 54 being the file header of 14 and the info header of 40.
    const uint32_t row = uint32_t((width * 3 + 3) & ~3), image = row * uint32_t(height), size = 54 + image;
    std::string b(size, '\0');
    // BMP numbers are stored low byte first. put32 builds on this by writing the low half and then
    // the high half.
    auto put16 = [&](size_t at, uint32_t v) { b[at] = char(v & 0xFF), b[at + 1] = char(v >> 8); };
    auto put32 = [&](size_t at, uint32_t v) { put16(at, v & 0xFFFF), put16(at + 2, v >> 16); };
    b[0] = 'B', b[1] = 'M';
    // File size, offset of the pixels, size of the info header, width and height. The pixels
    // themselves stay zero from the string's fill, which is black.
    put32(2, size), put32(10, 54), put32(14, 40), put32(18, uint32_t(width)), put32(22, uint32_t(height));
    put16(26, 1), put16(28, 24), put32(34, image);
    std::ofstream(file, std::ios::binary) << b;
}

TEST_F(option_pages, the_vista_picture_makes_the_wizard_taller_while_its_page_shows)
{
    // The picture starts 117 pixels down a page of 232: 155 pixels are 40
    // more than the space below the text.
    write_bmp(root.path() / "c" / "vista.bmp", 20, 155);
    texts.set("vista_warn_image", u"C:\\vista.bmp");
    // Two pages are on this sheet at once, so each is set up with a template of its own;
    // page_template goes to the Vista page.
    cl::proppage_template first_template;
    ASSERT_TRUE(setup::add_restore_point_page(wizard, u"Caption", data, first_template));
    ASSERT_TRUE(setup::setup_vista_page(wizard, u"Caption", data, page_template));
    struct look_at {
        gui::rect sheet, back, next;
        bool divider = false;
    };
    std::vector<look_at> seen;
    // Measures the live windows, which are gone once run() returns. The one step is used four
    // times in the script and adds an entry to seen each time.
    auto measure = wizard_action::call([&] {
        const gui::hwnd sheet = gui::get_foreground_window();
        look_at l;
        gui::get_window_rect(sheet, &l.sheet);
        gui::get_window_rect(gui::get_dlg_item(sheet, gui::id_back), &l.back);
        gui::get_window_rect(gui::get_dlg_item(sheet, gui::id_next), &l.next);
        l.divider = gui::is_window_visible(gui::get_dlg_item(sheet, gui::id_header_divider));
        seen.push_back(l);
    });
    // The entries of seen are, in order, the restore-point page, the Vista page, the restore-point
    // page after Back, and the finish page after two presses of Next.
    EXPECT_EQ(run({measure, wizard_action::press(gui::id_next), measure, wizard_action::press(gui::id_back), measure,
                   wizard_action::press(gui::id_next), wizard_action::press(gui::id_next), measure,
                   wizard_action::press(gui::id_cancel)}),
              0);
    ASSERT_EQ(seen.size(), 4u);
    // The sheet grows by 40 in height alone, and the buttons move down by the same 40 without
    // moving sideways.
    EXPECT_EQ(gui::rect_height(seen[1].sheet), gui::rect_height(seen[0].sheet) + 40);
    EXPECT_EQ(gui::rect_width(seen[1].sheet), gui::rect_width(seen[0].sheet));
    EXPECT_EQ(seen[1].back.top, seen[0].back.top + 40);
    EXPECT_EQ(seen[1].next.top, seen[0].next.top + 40);
    EXPECT_EQ(seen[1].next.left, seen[0].next.left);
    // The header's divider is hidden while the Vista page shows, and has to come back with the
    // next interior page.
    EXPECT_FALSE(seen[1].divider);
    for (size_t i : {2u, 3u}) {   // left backwards, then forwards
        EXPECT_EQ(gui::rect_height(seen[i].sheet), gui::rect_height(seen[0].sheet)) << i;
        EXPECT_EQ(seen[i].back.top, seen[0].back.top) << i;
        EXPECT_EQ(seen[i].next.top, seen[0].next.top) << i;
    }
    EXPECT_TRUE(seen[2].divider) << "back on an interior page";
    // Call steps leave no snapshot, so steps[1] belongs to the press of Back, taken while the
    // Vista page was still up.
    EXPECT_NE(transcript.steps[1].control(768)->image, nullptr);
}

TEST_F(option_pages, without_its_picture_the_vista_page_changes_nothing)
{
    // No such file exists on the test machine. The page is still set up and shown, just without an
    // image and at the usual height.
    texts.set("vista_warn_image", u"C:\\missing.bmp");
    ASSERT_TRUE(setup::setup_vista_page(wizard, u"Caption", data, page_template));
    gui::rect during{};
    EXPECT_EQ(run({wizard_action::call([&] { gui::get_window_rect(gui::get_foreground_window(), &during); }),
                   wizard_action::press(gui::id_cancel)}),
              0);
    EXPECT_EQ(data.current_page, 10);
    EXPECT_EQ(transcript.steps[0].control(768)->image, nullptr);
    EXPECT_EQ(gui::rect_height(during), 313 + 1 + 40) << "the sheet's usual height";
}

TEST_F(option_pages, the_tcp_page_is_passed_over_after_a_failure_and_for_a_large_window)
{
    // The stack's parameters are there: the window is tuned automatically.
    cl::winreg_key key;
    ASSERT_TRUE(cl::winreg_create(key, u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters",
                                  win::hkey_local_machine, 0, win::key_all_access));
    // Both outcomes of the install lead past the page. The sheet's success is set before the run,
    // since the page is reached as soon as the wizard starts.
    for (bool success : {false, true}) {
        setup::wizard_sheet sheet{u"Setup", nullptr, nullptr};
        setup::wizard_data run_data;
        run_data.wizard = &sheet;
        sheet.success = success;
        ASSERT_TRUE(setup::add_tcp_settings_page(sheet, u"Caption", run_data, page_template));
        sheet.add_finish_page(u"Done", nullptr, nullptr, u"F", u"S", &finish_text, u"R", nullptr, nullptr, nullptr,
                              nullptr, nullptr);
        gui::wizard_driver_start({look(), wizard_action::press(gui::id_cancel)}, {});
        EXPECT_EQ(sheet.run(), 0);
        transcript = gui::wizard_driver_finish();
        // The very first snapshot is already of the finish page, index 1, while current_page still
        // holds the TCP page's number 6: the page was entered and then left by itself.
        EXPECT_EQ(transcript.steps[0].page, 1) << "passed over to the finish page, success " << success;
        EXPECT_EQ(run_data.current_page, 6);
    }
}

TEST_F(option_pages, the_tcp_page_with_skipped_finish_ends_the_wizard)
{
    // No finish page is added here, so the fixture's run() is not used, as it would add one. The
    // TCP page is the last on the sheet, and passing over it ends the wizard as Finish would, with
    // result 1.
    setup::settings().skip_inst_finish = true;
    ASSERT_TRUE(setup::add_tcp_settings_page(wizard, u"Caption", data, page_template));
    gui::wizard_driver_start({look()}, {});
    EXPECT_EQ(wizard.run(), 1) << "Finish pressed";
    transcript = gui::wizard_driver_finish();
    // The wizard closed by itself, not because the script came to its end without closing it.
    EXPECT_FALSE(transcript.script_ran_out);
}

TEST_F(option_pages, the_licence_file_line_by_line)
{
    setup::settings().licensefile = u"C:\\lic.txt";
    // The file starts with a UTF-8 byte order mark, has a two-byte character and lacks a line end
    // at its close. The text read has no mark, the character as one unit, and a line end after the
    // last line too.
    std::ofstream(root.path() / "c" / "lic.txt", std::ios::binary) << "\xEF\xBB\xBFone\r\ntwo \xC3\xA4";
    // Text left over from before, which shows that loading replaces the string instead of adding
    // to it.
    std::u16string text = u"old";
    EXPECT_TRUE(setup::load_license_text(text));
    EXPECT_EQ(text, u"one\r\ntwo \u00e4\r\n");
    setup::settings().licensefile = u"C:\\missing.txt";
    // A file that cannot be read gives false and also empties the text, so the licence loaded
    // before does not linger.
    EXPECT_FALSE(setup::load_license_text(text));
    EXPECT_EQ(text, u"");
}

}  // namespace
