// install_wizard_test.cpp: the install wizard on the headless sheet with a
// test install procedure behind its progress page: the pages in their order
// and which of them the settings and the mode leave out, the captions and
// finish texts of an update and a downgrade, the welcome text's cases, and
// the language list lookups.
#include "installer/wizard/install_wizard.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/registry/winreg_key.h"
#include "common/trace/string_trace.h"
#include "common/trace/tracer.h"
#include "installer/main/command_line.h"
#include "installer/main/install_settings.h"
#include "installer/wizard/tests/quick_install.h"
#include "installer/wizard/tests/scoped_texts.h"
#include "platform/gui/dialog.h"
#include "platform/gui/prop_sheet.h"
#include "platform/gui/window_system.h"
#include "platform/gui/wizard_driver.h"
#include "platform/machine/test_root.h"
#include "platform/win32/sync/event.h"
#include "platform/win32/sync/wait.h"

namespace {

using gui::wizard_action;

// Runs the whole install wizard on a test machine and headless windows and compares the page
// titles, captions and welcome texts it gives. The constructor fills the texts, the settings and
// the language list; pages() then sets up a sheet, plays a script of ticks and Next presses, and
// boils the transcript down to titles. The settings and command line flags are global, so they are
// put back at the end. The install runs on a thread kept in context and is tied to the
// install_release event, which has to be set before that thread is ended.
struct install_wizard : ::testing::Test {
    machine::test_root root;
    scoped_texts texts{"welcome_line", "welcome_info", "welcome_admin", "varo_langurl", "continue_line",
                       "welcome_found_unknown", "welcome_found_dir", "welcome_found", "welcome_update", "lic_header",
                       "rp_header", "instdir_header", "usage_stats", "vista_header", "progress_inst_header",
                       "tcp_header", "finish_head_ok", "finish_info_ok", "finish_head_fail", "finish_info_fail",
                       "up_finish_head_ok", "up_finish_info_ok", "dg_finish_head_ok", "dg_finish_info_ok",
                       "finish_link_checkbox", "finish_file_link_fail", "finish_file_fail", "finish_reboot",
                       "install_wizard_name", "upgrade_wizard_name", "downgrade_wizard_name", "product"};
    // Copied before the constructor's body changes the settings, so the destructor can put back
    // what was there.
    setup::install_settings saved = setup::settings();
    std::string trace;
    // Holds a pointer to trace, so trace has to stay declared above it: it is then built first and
    // destroyed last.
    cl::string_trace sink{&trace};
    cl::ml_language_list languages;
    setup::install_page_templates templates;
    setup::progress_context context;
    setup::wizard_data data;
    gui::wizard_transcript transcript;

    install_wizard()
    {
        // These texts become their own key plus a placeholder, so a result shows both which text
        // was chosen and what was filled in: "install_wizard_name Korvalune".
        for (const char* key : {"install_wizard_name", "upgrade_wizard_name", "downgrade_wizard_name",
                                "finish_info_ok", "up_finish_info_ok", "dg_finish_info_ok", "welcome_found_unknown",
                                "finish_file_link_fail", "finish_file_fail"})
            texts.set(key, (std::u16string(key, key + std::strlen(key)) + u" %?").c_str());
        texts.set("welcome_info", u"welcome_info %? %?");
        texts.set("welcome_line", u"welcome_line %? %?");
        texts.set("welcome_found", u"welcome_found %? %?");
        // Numbered placeholders for product, version and directory, giving for example
        // "welcome_found_dir Korvalune 13.10 C:\K".
        texts.set("welcome_found_dir", u"welcome_found_dir %1 %2 %3");
        texts.set("product", u"Korvalune");
        languages.languages.push_back({u"English", {0x409}, 0});
        data.language = 0x409;
        setup::install_settings& s = setup::settings();
        s.internal_version = u"13.10";
        s.program_dir = u"C:\\pkg\\";
        data.install_dir = u"C:\\Program Files\\Korvalune";
        s.logfile = u"korvalune_setup.log";
        s.product = u"Korvalune";
        s.daemon_wnd_class = u"KORVALUNE CLASS";
        s.skip_restore_point = false;
        s.cancel_event_name = u"install_wizard_test_cancel_event";
        setup::cmdline_flags() = setup::command_line_flags();
        cl::tracer_add(&cl::msg_tracer, &sink);
        // A manual-reset event that starts unset: once set, it stays so until pages() resets it
        // for another run.
        install_release() = win::create_event(nullptr, true, false, nullptr);
        // The stack tunes its receive window itself.
        cl::winreg_key key;
        cl::winreg_create(key, u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters", win::hkey_local_machine, 0,
                          win::key_all_access);
    }
    ~install_wizard() override
    {
        // The order matters: the event is set first so that a thread still held by it can finish,
        // then the thread is ended, and then the handle is closed, when nothing uses it any more.
        win::set_event(install_release());
        setup::end_work_thread(context);
        win::close_handle(install_release());
        // The tracer was given the address of sink, which dies with the fixture, so it is taken
        // out here.
        cl::tracer_remove(&cl::msg_tracer, &sink);
        setup::settings() = saved;
        setup::cmdline_flags() = setup::command_line_flags();
    }
    // Runs the wizard, pressing Next (and ticking the agreement) until it
    // ends; the header titles (or the exterior page's title) in order.
    std::vector<std::u16string> pages(setup::wizard_sheet& wizard)
    {
        data.wizard = &wizard;
        // A former run in the same test leaves the event set, which would let the next install
        // finish before its progress page is reached.
        win::reset_event(install_release());
        setup::setup_install_wizard(wizard, data, languages, templates, context, quick_install);
        std::vector<wizard_action> script;
        // The script does not know which page is up, so each round does the same four steps.
        // Twelve rounds are more than the eight titles of the longest run expected here, and the
        // press of Finish after them ends the wizard with result 1.
        for (int i = 0; i < 12; ++i) {
            // Control 768 is the agreement's check box, without which Next stays disabled. The
            // restore-point page uses the same id, so its choice is toggled on the way too.
            script.push_back(wizard_action::tick(768));
            // Does nothing on other pages. It has to come before the wait below, which would
            // otherwise wait for a thread that is still held.
            script.push_back(wizard_action::call([this] {
                if (data.current_page == setup::page_progress) win::set_event(install_release());
            }));
            // Passes at once while no work thread exists, and otherwise holds the script until the
            // thread has left, so Next is not pressed in the middle of the install.
            script.push_back(wizard_action::wait_until([this] {
                return context.thread == nullptr || context.left_thread != nullptr;
            }));
            script.push_back(wizard_action::press(gui::id_next));
        }
        script.push_back(wizard_action::press(gui::id_finish));
        gui::wizard_driver_start(script, {});
        EXPECT_EQ(wizard.run(), 1);
        transcript = gui::wizard_driver_finish();
        std::vector<std::u16string> titles;
        // Several steps are recorded on one page, so a title equal to the last one is dropped.
        // Only neighbours are compared: a page shown again later would be listed again.
        for (const gui::page_snapshot& s : transcript.steps) {
            std::u16string title = s.header_title;
            if (title.empty() && s.control(256)) title = s.control(256)->text;
            if (titles.empty() || titles.back() != title) titles.push_back(title);
        }
        return titles;
    }
};

TEST_F(install_wizard, the_pages_come_in_their_order)
{
    setup::wizard_sheet wizard{u"", nullptr, nullptr};
    // The hang-up and TCP pages are missing from the titles, although the add-on test below counts
    // them among the pages. The TCP page is passed over because the constructor created the Tcpip
    // parameters key.
    const std::vector<std::u16string> expected = {u"welcome_line Korvalune 13.10", u"lic_header",   u"rp_header",
                                                  u"instdir_header", u"usage_stats",  u"vista_header",
                                                  u"progress_inst_header", u"finish_head_ok"};
    EXPECT_EQ(pages(wizard), expected);
    EXPECT_EQ(wizard.caption, u"install_wizard_name Korvalune");
    ASSERT_EQ(data.finish_checkboxes.size(), 1u);
    EXPECT_EQ(data.finish_checkboxes[0].text, u"finish_link_checkbox");
    // The settings name just the file, "korvalune_setup.log"; the wizard puts the Windows
    // directory before it.
    EXPECT_EQ(data.log_file, u"C:\\Windows\\korvalune_setup.log");
    EXPECT_NE(data.log_link_text.find(u" C:\\Windows\\korvalune_setup.log"), std::u16string::npos);
    ASSERT_NE(transcript.steps.back().control(258), nullptr);
    EXPECT_EQ(transcript.steps.back().control(258)->text, u"installed");
}

TEST_F(install_wizard, an_update_shows_progress_and_finish_and_a_downgrade_wins)
{
    // The second row sets both flags and expects the downgrade's caption and finish title, so
    // downgrade is the one that counts when both are given.
    struct row {
        bool update, downgrade;
        const char16_t* caption;
        const char16_t* title;
    };
    for (const row& r : {row{true, false, u"upgrade_wizard_name Korvalune", u"up_finish_head_ok"},
                         row{true, true, u"downgrade_wizard_name Korvalune", u"dg_finish_head_ok"}}) {
        setup::install_settings& s = setup::settings();
        s.skip_inst_welcome = s.skip_inst_license = s.skip_inst_directory = s.skip_inst_hangup = s.skip_inst_vista =
            s.skip_inst_features = s.skip_restore_point = true;
        setup::cmdline_flags().update = r.update;
        setup::cmdline_flags().downgrade = r.downgrade;
        setup::wizard_sheet wizard{u"", nullptr, nullptr};
        const std::vector<std::u16string> expected = {u"progress_inst_header", r.title};
        EXPECT_EQ(pages(wizard), expected);
        EXPECT_EQ(wizard.caption, r.caption);
        // Both rows share one context, and the wait in pages() looks at its thread fields, so the
        // first row's thread is ended before the next setup.
        setup::end_work_thread(context);
    }
}

TEST_F(install_wizard, an_add_on_installation_has_no_usage_or_tcp_page)
{
    // Only the setup is checked here, no wizard runs. Each case takes a fresh sheet, since the
    // pages are counted per sheet: seven for add-ons only, and nine once the usage-statistics and
    // TCP pages join.
    data.addon_mode = setup::addons_only;
    setup::settings().skip_inst_welcome = true;
    setup::wizard_sheet wizard{u"", nullptr, nullptr};
    data.wizard = &wizard;
    setup::setup_install_wizard(wizard, data, languages, templates, context, quick_install);
    // agreement, restore point, directory, hang-up, Vista, progress, finish
    EXPECT_EQ(wizard.pages.size(), 7u);
    data.addon_mode = setup::addons_none;
    setup::wizard_sheet full{u"", nullptr, nullptr};
    setup::setup_install_wizard(full, data, languages, templates, context, quick_install);
    EXPECT_EQ(full.pages.size(), 9u) << "with the usage-statistics and TCP pages";
    // With all pages skipped the sheet stays empty, yet the caption is still set.
    setup::settings().skip_inst_all_pages = true;
    setup::wizard_sheet none{u"", nullptr, nullptr};
    setup::setup_install_wizard(none, data, languages, templates, context, quick_install);
    EXPECT_TRUE(none.pages.empty());
    EXPECT_EQ(none.caption, u"install_wizard_name Korvalune");
}

TEST_F(install_wizard, the_welcome_text_by_what_is_installed)
{
    const std::u16string head = u"welcome_info Korvalune 13.10\n\n";
    // The add-on mode is decided first: a known directory and version are given, but the text just
    // goes on with continue_line.
    EXPECT_EQ(setup::get_welcome_text(u"C:\\K\\", 1310, setup::addons_only), head + u"continue_line");
    // The version number is split at its last two digits, so 1310 reads 13.10, and the directory
    // loses its trailing backslash.
    EXPECT_EQ(setup::get_welcome_text(u"C:\\K\\", 1310, 0),
              head + u"welcome_found_dir Korvalune 13.10 C:\\K\n\nwelcome_update");
    // Without a directory the shorter text is used. The part after the point keeps two digits:
    // 1205 gives 12.05, not 12.5.
    EXPECT_EQ(setup::get_welcome_text(u"", 1205, 0), head + u"welcome_found Korvalune 12.05\n\nwelcome_update");
    EXPECT_EQ(setup::get_welcome_text(u"", 0, 0), head + u"continue_line");
    // None of the cases so far traces anything, so the line expected further down comes from the
    // running tray program alone.
    EXPECT_EQ(trace, "");

    // The tray program runs, no version is known.
    gui::wnd_class_ex_w cls;
    cls.proc = gui::def_window_proc_w;
    // The same class name as daemon_wnd_class in the settings: a window of this class is what
    // makes the product count as running.
    cls.class_name = u"KORVALUNE CLASS";
    gui::register_class_ex_w(&cls);
    const gui::hwnd tray = gui::create_window_ex_w(0, u"KORVALUNE CLASS", u"", gui::ws_popup, 0, 0, 1, 1, nullptr,
                                                   nullptr, nullptr, nullptr);
    ASSERT_NE(tray, nullptr);
    EXPECT_EQ(setup::get_welcome_text(u"", 0, 0), head + u"welcome_found_unknown Korvalune\n\nwelcome_update");
    EXPECT_EQ(trace, "An unknown version of Korvalune is running.\n");
    // The window would otherwise outlast the test and change the welcome text of a later one.
    gui::destroy_window(tray);
}

TEST_F(install_wizard, language_entries_by_their_first_id)
{
    // 0x409 comes second here and first in the English entry, while 0x407 leads this one and is
    // found by it. The entry after it has no ids at all, and the lookup has to get past it without
    // reading a first id.
    languages.languages.push_back({u"Deutsch", {0x407, 0x409}, 0});
    languages.languages.push_back({u"none", {}, 0});
    EXPECT_TRUE(setup::find_language(languages, 0x407));
    EXPECT_FALSE(setup::find_language(languages, 0x40C));
    EXPECT_EQ(setup::get_language_entry(languages, 0x407).name, u"Deutsch");
    // An id that no entry starts with adds an entry to the list, named "unknown language" and
    // holding just that id.
    cl::ml_language& added = setup::get_language_entry(languages, 0x40C);
    EXPECT_EQ(added.name, u"unknown language");
    EXPECT_EQ(added.ids, std::vector<uint16_t>{0x40C});
    // Counted after the entry was added, so the second lookup has to find that entry instead of
    // adding another.
    const size_t count = languages.languages.size();
    EXPECT_EQ(setup::get_language_entry(languages, 0x40C).name, u"unknown language");
    EXPECT_EQ(languages.languages.size(), count) << "the same entry again";
}

}  // namespace
