// uninstall_wizard_test.cpp: the uninstall wizard on the headless sheet with
// a test uninstall procedure behind its progress page: its pages and which
// of them the skip flags leave out, the welcome text with and without a
// recorded folder, the finish page without check boxes; and the
// confirm-delete page by script: the ticked paths deleted by their place in
// the wizard data's list (a path too long for a read-back buffer too), the
// leftover folders, the data folder, the page passed over when empty, and
// Cancel refused.
#include "installer/wizard/uninstall_wizard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "common/file/folders.h"
#include "common/trace/string_trace.h"
#include "common/trace/tracer.h"
#include "installer/main/install_settings.h"
#include "installer/wizard/confirm_delete_page.h"
#include "installer/wizard/tests/scoped_texts.h"
#include "platform/gui/dialog.h"
#include "platform/gui/prop_sheet.h"
#include "platform/gui/window_system.h"
#include "platform/gui/wizard_driver.h"
#include "platform/machine/test_root.h"

namespace {

using gui::wizard_action;
namespace fs = std::filesystem;

// What the test's uninstall procedure hands to the confirm-delete page.
std::vector<std::u16string> first_list, second_list;
// Becomes `wizard->success` when the procedure runs. Like the two lists it is global, because the
// procedure receives only the progress context, and the fixture's constructor resets it for each
// test.
bool uninstall_succeeds = true;

// Stands in for the real uninstallation on the work thread. The lists and texts have to be in the
// wizard data before the Next at the end, because that moves the wizard to the pages that show
// them.
uint32_t test_uninstall(void* parameter)
{
    auto& c = *static_cast<setup::progress_context*>(parameter);
    c.data->confirm_first = first_list;
    c.data->confirm_second = second_list;
    c.data->confirm_delete_info = u"conf_del_info";
    c.data->wizard->success = uninstall_succeeds;
    c.data->result_text = u"removed";
    setup::progress_press_button(c, gui::psbtn_next);
    return 0;
}

// Cuts each unit to one byte, so it is right for ASCII text, which is what the paths and trace
// lines here consist of.
std::string narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

// Holds what has to outlive a wizard: page templates, progress context and wizard data. The tests
// declare the wizard as a local variable, so it is destroyed before these members.
struct uninstall_wizard : ::testing::Test {
    machine::test_root root;
    scoped_texts texts{"ui_welcome_line", "ui_welcome_info", "welcome_admin", "varo_langurl",
                       "progress_uninst_header", "conf_del_header", "conf_del_subheader", "conf_del_query",
                       "conf_del_column", "ui_finish_head_ok", "ui_finish_info_ok", "ui_finish_head_fail",
                       "ui_finish_info_fail", "finish_file_link_fail", "finish_file_fail", "finish_reboot",
                       "uninstall_wizard_name", "product", "hangup_header"};
    // Copied while the members are initialised, before the constructor body replaces the settings
    // with its own.
    setup::install_settings saved = setup::settings();
    std::string trace;
    cl::string_trace sink{&trace};
    cl::ml_language_list languages;
    cl::proppage_template hang_up, progress, confirm;
    setup::progress_context context;
    setup::wizard_data data;
    gui::wizard_transcript transcript;

    uninstall_wizard()
    {
        // The placeholders show which values arrive and in what order: with the product and
        // version, "ui_welcome_line %? %?" reads "ui_welcome_line Korvalune 13.10". The third
        // value of the welcome info stands in brackets so that an empty folder still shows, as
        // "[]".
        texts.set("ui_welcome_line", u"ui_welcome_line %? %?");
        texts.set("ui_welcome_info", u"ui_welcome_info %1 %2 [%3]");
        texts.set("uninstall_wizard_name", u"uninstall_wizard_name %?");
        texts.set("ui_finish_info_ok", u"ui_finish_info_ok %?");
        texts.set("ui_finish_info_fail", u"ui_finish_info_fail %?");
        texts.set("finish_file_link_fail", u"link %?");
        texts.set("finish_file_fail", u"file %?");
        texts.set("product", u"Korvalune");
        languages.languages.push_back({u"English", {0x409}, 0});
        data.language = 0x409;
        data.type = 1;
        setup::install_settings& s = setup::settings();
        // Back to the defaults first, so that no skip flag from elsewhere stays set; a test then
        // turns on just the flags it needs.
        s = setup::install_settings();
        s.internal_version = u"13.10";
        s.program_dir = u"C:\\pkg\\";
        s.logfile = u"korvalune_setup.log";
        s.product = s.registry_product = u"Korvalune";
        s.cancel_event_name = u"uninstall_wizard_test_cancel_event";
        // The lists are shared by the tests in this process, so entries from an earlier one would
        // otherwise turn up on this one's page.
        first_list.clear();
        second_list.clear();
        uninstall_succeeds = true;
        cl::tracer_add(&cl::msg_tracer, &sink);
    }
    ~uninstall_wizard() override
    {
        // The thread is ended first, since it may still use the trace sink and the settings that
        // the next lines take away.
        setup::end_work_thread(context);
        cl::tracer_remove(&cl::msg_tracer, &sink);
        setup::settings() = saved;
    }
    // Maps a Windows path to the file that stands for it below the test root: the first three
    // characters are dropped and the backslashes turned, so C:\Data\b.ini becomes c/Data/b.ini.
    // The drive folder is fixed, so only paths on C: come out right.
    fs::path host(const std::u16string& windows_path)
    {
        std::string p = narrow(windows_path.substr(3));
        for (char& ch : p)
            if (ch == '\\') ch = '/';
        return root.path() / "c" / p;
    }
    // The stream is a temporary that closes at the end of its statement, so the file is complete
    // when the function returns.
    void put(const std::u16string& path)
    {
        fs::create_directories(host(path).parent_path());
        std::ofstream(host(path)) << "x";
    }
    // Call it after the skip flags are set, since they decide here which pages the wizard gets.
    // `data.wizard` is pointed at the new wizard too, because the uninstall procedure reports
    // success through it.
    void build(setup::wizard_sheet& wizard)
    {
        data.wizard = &wizard;
        setup::setup_uninstall_wizard(wizard, data, languages, hang_up, progress, context, test_uninstall, confirm);
    }
    // The list of message box answers is empty: these scripts expect no question.
    int run(setup::wizard_sheet& wizard, std::vector<wizard_action> script)
    {
        gui::wizard_driver_start(std::move(script), {});
        const int result = wizard.run();
        transcript = gui::wizard_driver_finish();
        EXPECT_FALSE(transcript.wait_failed);
        return result;
    }
    // The confirm-delete page's list view, once the page exists.
    gui::hwnd confirm_list()
    {
        // The sheet is reached as the parent of the progress page, whose window the context holds.
        // Its child dialogs, class "#32770", are then tried in turn until one has the list
        // control.
        const gui::hwnd sheet = context.page ? gui::get_parent(context.page) : nullptr;
        for (gui::hwnd p = gui::find_window_ex_a(sheet, nullptr, "#32770", nullptr); p;
             p = gui::find_window_ex_a(sheet, p, "#32770", nullptr))
            if (gui::hwnd list = gui::get_dlg_item(p, setup::id_confirm_list)) return list;
        return nullptr;
    }
    // The column's width, and the least it may have: the client width
    // less a vertical scroll bar.
    static void column_widths(gui::hwnd list, int32_t& column, int32_t& least)
    {
        // This must run as a script step while the page's window exists, as both widths are asked
        // from the live control.
        gui::rect client;
        gui::get_client_rect(list, &client);
        least = client.right - client.left - gui::get_system_metrics(gui::sm_cxvscroll);
        column = int32_t(gui::send_message_w(list, gui::lvm_getcolumnwidth, 0, 0));
    }
    // `current_page` tells which page was activated last, not which one is on view: a page that is
    // passed over sets it as well.
    wizard_action until_page(int32_t page)
    {
        return wizard_action::wait_until([this, page] { return data.current_page == page; });
    }
};

TEST_F(uninstall_wizard, the_pages_and_the_skip_flags)
{
    struct row {
        // A pointer to the settings member, so that one loop can set a different flag for each
        // row; null stands for the run without a flag.
        bool setup::install_settings::*skip;
        size_t pages;
    };
    const row rows[] = {{nullptr, 5},
                        {&setup::install_settings::skip_uninst_welcome, 4},
                        {&setup::install_settings::skip_uninst_hangup, 4},
                        {&setup::install_settings::skip_uninst_confirm_delete, 4},
                        {&setup::install_settings::skip_uninst_finish, 4},
                        {&setup::install_settings::skip_uninst_all_pages, 0}};
    // Recorded without a closing backslash; the folder expected below has one, so it is added on
    // reading.
    cl::reg_write_install_dir(u"Korvalune", u"", u"C:\\Program Files\\Korvalune");
    for (const row& r : rows) {
        // Drops the flag of the row before. Without this the flags would add up, and the third row
        // would have 3 pages instead of 4.
        setup::settings() = setup::install_settings();
        setup::settings().registry_product = u"Korvalune";
        if (r.skip) setup::settings().*r.skip = true;
        // Cleared so that the folder checked below must come from this build, also in the row that
        // leaves out all pages.
        data.existing_dir.clear();
        setup::wizard_sheet wizard{u"", nullptr, nullptr};
        build(wizard);
        EXPECT_EQ(wizard.pages.size(), r.pages) << r.pages;
        EXPECT_EQ(wizard.caption, u"uninstall_wizard_name Korvalune");
        EXPECT_EQ(data.existing_dir, u"C:\\Program Files\\Korvalune\\") << "taken before any skip";
    }
}

TEST_F(uninstall_wizard, the_welcome_text_names_the_recorded_folder_or_nothing)
{
    // Leaves the welcome, progress and finish pages, so one Next leads from the text under test to
    // the procedure.
    setup::settings().skip_uninst_hangup = setup::settings().skip_uninst_confirm_delete = true;
    for (bool recorded : {true, false}) {
        // The second round overwrites the folder with an empty value, which has to read as no
        // folder at all.
        if (recorded) cl::reg_write_install_dir(u"Korvalune", u"", u"C:\\K");
        else cl::reg_write_install_dir(u"Korvalune", u"", u"");
        setup::wizard_sheet wizard{u"", nullptr, nullptr};
        build(wizard);
        EXPECT_EQ(run(wizard, {wizard_action::press(gui::id_next), until_page(setup::page_progress),
                               wizard_action::wait_until([this] { return context.left_thread != nullptr; }),
                               wizard_action::press(gui::id_finish)}),
                  1);
        // Both rounds use the same context, so the first round's thread has to be ended before the
        // next wizard is built on it.
        setup::end_work_thread(context);
        ASSERT_FALSE(transcript.steps.empty());
        // The first press in the script is Next on the welcome page, so the first snapshot shows
        // that page.
        const gui::page_snapshot& welcome = transcript.steps.front();
        ASSERT_NE(welcome.control(setup::id_title), nullptr);
        EXPECT_EQ(welcome.control(setup::id_title)->text, u"ui_welcome_line Korvalune 13.10");
        ASSERT_NE(welcome.control(setup::id_body), nullptr);
        EXPECT_EQ(welcome.control(setup::id_body)->text,
                  recorded ? u"ui_welcome_info Korvalune 13.10 [C:\\K\\]" : u"ui_welcome_info Korvalune 13.10 []");
    }
}

TEST_F(uninstall_wizard, the_finish_page_has_no_check_boxes_and_links_the_log_on_failure)
{
    setup::settings().skip_uninst_welcome = setup::settings().skip_uninst_hangup = true;
    setup::settings().skip_uninst_confirm_delete = true;
    // An entry of the kind an installation would leave in the shared data. The wizard must come
    // out without check boxes although the list is not empty.
    data.finish_checkboxes.push_back({u"left from an installation", true, true, 1});
    for (bool ok : {true, false}) {
        uninstall_succeeds = ok;
        setup::wizard_sheet wizard{u"", nullptr, nullptr};
        build(wizard);
        EXPECT_EQ(wizard.checkboxes, nullptr);
        EXPECT_EQ(data.log_file, u"C:\\Windows\\korvalune_setup.log");
        // Addresses are compared, not texts: the wizard keeps pointers to strings in `data`, which
        // therefore has to outlive it.
        EXPECT_EQ(wizard.failure_link_target, &data.log_file);
        EXPECT_EQ(wizard.failure_link_text, &data.log_link_text);
        // The link text is made from "link %?", so what follows its first space must be the log
        // file's path.
        EXPECT_EQ(data.log_link_text.substr(data.log_link_text.find(u' ') + 1), data.log_file);
        EXPECT_EQ(wizard.success_link_text, nullptr);
        // A failed uninstallation offers only Cancel.
        EXPECT_EQ(run(wizard, {until_page(setup::page_progress),
                               wizard_action::wait_until([this] { return context.left_thread != nullptr; }),
                               wizard_action::press(ok ? gui::id_finish : gui::id_cancel)}),
                  ok ? 1 : 0);
        setup::end_work_thread(context);
        const gui::page_snapshot& finish = transcript.steps.back();
        EXPECT_EQ(finish.control(setup::id_first_checkbox), nullptr) << ok;
        ASSERT_NE(finish.control(setup::id_body), nullptr);
        // The procedure's own result text replaces the standard one, after a failure as well as
        // after a success.
        EXPECT_EQ(finish.control(setup::id_body)->text, u"removed");
        const gui::control_snapshot* link = finish.control(setup::id_note);
        ASSERT_NE(link, nullptr);
        // After a success it is enough that the control exists; its visibility and text matter
        // only when there is a log to point to.
        if (ok) continue;
        EXPECT_TRUE(link->visible);
        EXPECT_EQ(link->text, u"link C:\\Windows\\korvalune_setup.log");
    }
}

TEST_F(uninstall_wizard, the_confirm_delete_page_deletes_what_is_ticked_by_its_place_in_the_list)
{
    // Leaves progress, confirm-delete and finish, so the script starts with the procedure already
    // running.
    setup::settings().skip_uninst_welcome = setup::settings().skip_uninst_hangup = true;
    // A path of 300 characters, and a file named by its first 259, which a
    // read-back buffer of 260 characters would have deleted instead.
    const std::u16string long_dir = u"C:\\Long\\" + std::u16string(100, u'd') + u"\\" + std::u16string(100, u'e');
    // The folder takes 8 + 100 + 1 + 100 = 209 characters, the backslash makes 210, and 86 times
    // "f" with ".txt" brings it to 300.
    const std::u16string long_path = long_dir + u"\\" + std::u16string(90 - 4, u'f') + u".txt";
    ASSERT_EQ(long_path.size(), 300u);
    // A buffer of 260 characters holds 259 and the terminator. The shortened name lies in the same
    // folder as the long one and really exists, so deleting by a shortened text would hit it and
    // be noticed.
    const std::u16string cut_path = long_path.substr(0, 259);
    const std::u16string files[] = {u"C:\\Data\\b.ini",          u"C:\\Data\\keep.txt",     u"C:\\Data\\tree\\one.dat",
                                    u"C:\\Data\\tree\\sub\\two.dat", u"C:\\Data\\full\\left.dat", long_path,
                                    cut_path};
    for (const std::u16string& f : files)
        put(f);
    fs::create_directories(host(u"C:\\Data\\empty"));
    const fs::path data_dir = root.path() / "c" / "ProgramData" / "Tumo" / "Korvalune";
    fs::create_directories(data_dir);
    // Not in sorted order: the view sorts, the places stay those of the list.
    first_list = {u"C:\\Data\\keep.txt", long_path, u"C:\\Data\\gone.txt", u"C:\\Data\\tree", u"C:\\Data\\b.ini"};
    // One folder that can be removed, one that still holds a file, and one that does not exist:
    // the three outcomes checked at the end.
    second_list = {u"C:\\Data\\empty", u"C:\\Data\\full", u"C:\\Data\\nothing"};
    // This is the first list without keep.txt. It includes gone.txt, for which no file was
    // created.
    const std::set<std::u16string> ticked = {long_path, u"C:\\Data\\gone.txt", u"C:\\Data\\tree", u"C:\\Data\\b.ini"};

    std::vector<std::u16string> shown;
    int32_t column = 0, least = 0;
    // Runs as a script step because the list view exists only while the sheet is running. A failed
    // ASSERT_NE leaves just this lambda, and the script goes on with the next step.
    const auto tick = wizard_action::call([&] {
        const gui::hwnd list = confirm_list();
        ASSERT_NE(list, nullptr);
        column_widths(list, column, least);
        const intptr_t count = gui::send_message_w(list, gui::lvm_getitemcount, 0, 0);
        for (intptr_t i = 0; i < count; ++i) {
            // Large enough for the 300-character path, so the comparison with `ticked` sees the
            // full text.
            char16_t buffer[400] = {};
            EXPECT_GT(setup::listview_get_item_text(list, int32_t(i), 0, buffer, 400), 0);
            shown.push_back(buffer);
            // The check box is the state image number in bits 12 to 15: 1, here 0x1000, is
            // unticked and 2, here 0x2000, is ticked.
            EXPECT_EQ(gui::send_message_w(list, gui::lvm_getitemstate, gui::wparam(i), gui::lvis_stateimagemask),
                      0x1000)
                << "unticked at first";
            if (!ticked.count(buffer)) continue;
            gui::lv_item_w state;
            state.state = 0x2000;
            // The mask limits the change to the check box and leaves selection and focus as they
            // are.
            state.state_mask = gui::lvis_stateimagemask;
            gui::send_message_w(list, gui::lvm_setitemstate, gui::wparam(i), reinterpret_cast<gui::lparam>(&state));
        }
    });
    setup::wizard_sheet wizard{u"", nullptr, nullptr};
    build(wizard);
    // Cancel is pressed first and must leave the page standing, Next then deletes, and Finish
    // gives the 1. The three presses make the three snapshots read below.
    EXPECT_EQ(run(wizard, {until_page(setup::page_confirm_delete), tick, wizard_action::press(gui::id_cancel),
                           wizard_action::press(gui::id_next), wizard_action::press(gui::id_finish)}),
              1)
        << "Cancel did not end the wizard";

    // The ticks are on rows 0, 1, 3 and 4. Used directly as places in `first_list`, those rows
    // would mean keep.txt, the long path, the tree and b.ini, so keep.txt would be lost. Each row
    // therefore has to carry the place of its path in the list.
    const std::vector<std::u16string> sorted = {u"C:\\Data\\b.ini", u"C:\\Data\\gone.txt", u"C:\\Data\\keep.txt",
                                                u"C:\\Data\\tree", long_path};
    EXPECT_EQ(shown, sorted);
    EXPECT_GT(column, least) << "widened for the long path";
    // The steps before Cancel and Next show the confirm-delete page with
    // Next alone.
    ASSERT_GE(transcript.steps.size(), 3u);
    const gui::page_snapshot& at_cancel = transcript.steps[0];
    EXPECT_EQ(at_cancel.header_title, u"conf_del_header");
    EXPECT_TRUE(at_cancel.next);
    EXPECT_FALSE(at_cancel.back);
    ASSERT_NE(at_cancel.control(setup::id_confirm_info), nullptr);
    EXPECT_EQ(at_cancel.control(setup::id_confirm_info)->text, u"conf_del_info");
    EXPECT_EQ(transcript.steps[1].header_title, u"conf_del_header") << "still there after Cancel";

    EXPECT_FALSE(fs::exists(host(long_path)));
    // The neighbour with the shortened name survives, so the long path was taken whole from the
    // list.
    EXPECT_TRUE(fs::exists(host(cut_path)));
    EXPECT_FALSE(fs::exists(host(u"C:\\Data\\b.ini")));
    // A ticked folder goes with its contents, here a file and a subfolder with another file.
    EXPECT_FALSE(fs::exists(host(u"C:\\Data\\tree")));
    EXPECT_TRUE(fs::exists(host(u"C:\\Data\\keep.txt")));
    EXPECT_FALSE(fs::exists(host(u"C:\\Data\\empty")));
    // Folders of the second list are removed only when empty; this one keeps its file and is
    // reported as failed.
    EXPECT_TRUE(fs::exists(host(u"C:\\Data\\full\\left.dat")));
    EXPECT_FALSE(fs::exists(data_dir));
    EXPECT_FALSE(fs::exists(data_dir.parent_path())) << "the maker's folder went when empty";

    const size_t deleted = trace.find("Deleting file C:\\Data\\b.ini: successful.\n");
    EXPECT_NE(deleted, std::string::npos) << trace;
    // A ticked file that is already missing counts as deleted, so its line says successful as
    // well.
    EXPECT_NE(trace.find("Deleting file C:\\Data\\gone.txt: successful.\n"), std::string::npos);
    EXPECT_NE(trace.find("Removing directory C:\\Data\\tree (including all files and subdirectories): successful.\n"),
              std::string::npos);
    EXPECT_NE(trace.find("Deleting file " + narrow(long_path) + ": successful.\n"), std::string::npos);
    EXPECT_EQ(trace.find("keep.txt"), std::string::npos) << "unticked: no line";
    EXPECT_NE(trace.find("Removing directory C:\\Data\\empty: successful.\n"), std::string::npos);
    const size_t full = trace.find("Removing directory C:\\Data\\full: failed (");
    ASSERT_NE(full, std::string::npos) << trace;
    // "failed (" is 8 characters long, so a closing bracket beyond that point means there is text
    // between the brackets.
    EXPECT_GT(trace.find(").\n", full), trace.find("failed (", full) + 8) << "with the system's text";
    // A folder that does not exist is passed over without a line, neither successful nor failed.
    EXPECT_EQ(trace.find("C:\\Data\\nothing"), std::string::npos);
}

TEST_F(uninstall_wizard, an_empty_confirm_list_passes_the_page_over_and_still_cleans_up)
{
    setup::settings().skip_uninst_welcome = setup::settings().skip_uninst_hangup = true;
    fs::create_directories(host(u"C:\\Data\\empty"));
    const fs::path data_dir = root.path() / "c" / "ProgramData" / "Tumo" / "Korvalune";
    fs::create_directories(data_dir);
    // `first_list` stays empty, so there is nothing to ask the user, yet this folder still has to
    // be removed.
    second_list = {u"C:\\Data\\empty"};
    // Two different values, so the comparison below fails unless the widths were really measured.
    int32_t column = -1, least = -2;
    setup::wizard_sheet wizard{u"", nullptr, nullptr};
    build(wizard);
    // The script never presses Next. The vanished data folder is the sign that the page was
    // activated and did its work, and the wizard must then reach the finish page by itself.
    EXPECT_EQ(run(wizard, {wizard_action::wait_until([&] { return !fs::exists(data_dir); }),
                           wizard_action::call([&] { column_widths(confirm_list(), column, least); }),
                           wizard_action::press(gui::id_finish)}),
              1);
    EXPECT_EQ(data.current_page, setup::page_confirm_delete) << "the page was activated";
    EXPECT_EQ(transcript.steps.back().header_title, u"") << "and passed over to the finish page";
    // With no path to make room for, the column keeps exactly the least width.
    EXPECT_EQ(column, least);
    EXPECT_FALSE(fs::exists(host(u"C:\\Data\\empty")));
    EXPECT_NE(trace.find("Removing directory C:\\Data\\empty: successful.\n"), std::string::npos) << trace;
}

}  // namespace
