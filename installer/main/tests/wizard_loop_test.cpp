// wizard_loop_test.cpp: the wizard loop with test work procedures: a silent
// installation on the calling thread without any window, the message when
// the wizard cannot be shown, and a scripted installation whose work thread
// asks for a restart, with the finish page's check box acted on afterwards.
#include "installer/main/wizard_loop.h"

#include <gtest/gtest.h>

#include <atomic>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "common/lang/ml.h"
#include "common/trace/string_trace.h"
#include "common/trace/tracer.h"
#include "installer/main/command_line.h"
#include "installer/main/install_settings.h"
#include "installer/wizard/install_wizard.h"
#include "installer/wizard/progress_page.h"
#include "platform/gui/prop_sheet.h"
#include "platform/gui/window_system.h"
#include "platform/gui/wizard_driver.h"
#include "platform/machine/test_root.h"

namespace {

using gui::wizard_action;
namespace fs = std::filesystem;

// Runs setup::wizard() in the test process with test_install in place of the real work, and checks
// the trace and the files that the machine root records for message boxes, opened pages and
// shutdowns. The work procedure is a plain function with one pointer, so the tests steer it and
// read its result through the variables here. Tests that show pages first hand a script to the
// wizard driver, then call wizard(), then collect the transcript. The fixture resets the shared
// settings, flags and variables before each test and puts the settings back afterwards.
std::thread::id work_thread_id;
bool work_succeeds = false, work_needs_restart = false, work_asks_system_restart = false;
// Set when the work has asked the sheet to go on: the press is queued by then.
std::atomic<bool> work_finished{false};

// Stands in for both the install and the uninstall procedure. It reports through the sheet that
// data->wizard points to, where wizard() picks up success and reboot_needed once the sheet has
// ended.
uint32_t test_install(void* parameter)
{
    auto& c = *static_cast<setup::progress_context*>(parameter);
    work_thread_id = std::this_thread::get_id();
    if (c.data && c.data->wizard) {
        c.data->wizard->success = work_succeeds;
        c.data->wizard->reboot_needed = work_needs_restart;
    }
    // Posted before Next is pressed, so the sheet knows of the restart before it moves on from the
    // progress page.
    if (c.page && work_asks_system_restart)
        gui::post_message_w(gui::get_parent(c.page), gui::psm_rebootsystem, 0, 0);
    // Without a page there is no button to press, as in a run without any window.
    if (c.page) setup::progress_press_button(c, gui::psbtn_next);
    // Has to stay last: the script waits for this flag and then presses Next itself.
    work_finished = true;
    return 0;
}

struct wizard_loop : ::testing::Test {
    machine::test_root root;
    // Copied before the constructor's body overwrites the shared settings; the destructor writes
    // this copy back.
    setup::install_settings saved = setup::settings();
    std::string trace;
    // Keeps a pointer to trace, so trace has to be declared first and thereby outlives the sink.
    cl::string_trace sink{&trace};
    cl::ml_language_list languages;
    const setup::work_procedures work{test_install, test_install};

    wizard_loop()
    {
        fs::create_directories(root.path() / "c" / "pkg");
        std::ofstream(root.path() / "c" / "pkg" / "license.txt") << "licence\n";
        setup::install_settings& s = setup::settings();
        // Starts from default settings, because wizard() itself changes them (the skip flags, for
        // instance) and one test would otherwise affect the next.
        s = setup::install_settings();
        s.program_dir = u"C:\\pkg\\";
        s.licensefile = u"C:\\pkg\\license.txt";
        s.product = s.registry_product = u"Korvalune";
        s.instdir = u"Korvalune";
        s.prodini_file = u"korvalune.ini";
        s.advertise = u"https://ad.invalid/";
        s.cancel_event_name = u"wizard_loop_test_cancel_event";
        setup::cmdline_flags() = setup::command_line_flags();
        // A single language, so there is no other one to change to; the language test loads its
        // own list.
        languages.languages.push_back({u"English", {0x409}, 0});
        work_thread_id = {};
        work_succeeds = work_needs_restart = work_asks_system_restart = false;
        cl::tracer_add(&cl::msg_tracer, &sink);
    }
    // Next on every page (the agreement ticked) up to the progress page, a
    // wait for the work however long a busy machine makes it, Next on what
    // follows, then Finish.
    static std::vector<wizard_action> through_all_pages()
    {
        // Reset here, when the script is built, so that a second round in the same test does not
        // find the flag of the first one still set.
        work_finished = false;
        std::vector<wizard_action> script;
        const auto next_pages = [&script](int pages) {
            for (int i = 0; i < pages; ++i) {
                script.push_back(wizard_action::tick(768));
                script.push_back(wizard_action::press(gui::id_next));
            }
        };
        next_pages(10);
        // The flag is atomic because the work sets it on its own thread while the script reads it
        // on another.
        script.push_back(wizard_action::wait_until([] { return work_finished.load(); }));
        next_pages(3);
        script.push_back(wizard_action::press(gui::id_finish));
        return script;
    }
    ~wizard_loop() override
    {
        // The tracer holds the address of sink, so it is taken out before the members are
        // destroyed.
        cl::tracer_remove(&cl::msg_tracer, &sink);
        setup::settings() = saved;
        setup::cmdline_flags() = setup::command_line_flags();
    }
    std::string read(const fs::path& file)
    {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(wizard_loop, a_silent_installation_shows_nothing_and_works_on_the_calling_thread)
{
    setup::settings().allow_silent = true;
    // With the finish page skipped and work_succeeds still false, wizard() turns the result into
    // 0, so no finish action follows.
    setup::settings().skip_inst_finish = true;
    setup::cmdline_flags().silent = true;
    setup::wizard(languages, 0, false, work);
    EXPECT_EQ(work_thread_id, std::this_thread::get_id());
    EXPECT_NE(trace.find("send_usage_stats=0 set\n"), std::string::npos);
    EXPECT_EQ(trace.find("Starting wizard."), std::string::npos);
    EXPECT_EQ(read(root.path() / "message_boxes.log"), "");
    EXPECT_EQ(read(root.path() / "shell_execute.log"), "");
    // Not set by this test: wizard() derives it from the silent flag.
    EXPECT_TRUE(setup::settings().skip_inst_all_pages);
}

// A silent run opens nothing: neither the maker's site after an
// uninstallation nor the finish page's link after an installation.
TEST_F(wizard_loop, a_silent_run_opens_no_web_page)
{
    setup::settings().allow_silent = true;
    setup::cmdline_flags().silent = true;
    // Success brings both runs to the place where a page would be opened, so it is the silent flag
    // alone that holds it back.
    work_succeeds = true;
    // Type 1 is the uninstallation with the maker's site, type 0 the installation with the link of
    // the finish page.
    for (uint32_t type : {1u, 0u}) {
        trace.clear();
        setup::wizard(languages, type, false, work);
        EXPECT_EQ(work_thread_id, std::this_thread::get_id()) << type;
        EXPECT_EQ(trace.find("open url"), std::string::npos) << type << "\n" << trace;
        EXPECT_EQ(read(root.path() / "shell_execute.log"), "") << type;
    }
}

TEST_F(wizard_loop, a_wizard_that_cannot_be_shown_says_so)
{
    // No driver script is started, so the sheet cannot run and returns -1.
    setup::wizard(languages, 0, false, work);
    EXPECT_NE(trace.find("Starting wizard.\nWizard returned -1 (error starting wizard).\n"), std::string::npos);
    EXPECT_NE(read(root.path() / "message_boxes.log").find("Error starting wizard.\n"), std::string::npos);
    EXPECT_EQ(work_thread_id, std::thread::id()) << "no work ran";
}

TEST_F(wizard_loop, without_the_licence_no_wizard_runs)
{
    setup::settings().licensefile = u"C:\\pkg\\missing.txt";
    setup::wizard(languages, 0, false, work);
    // The whole trace is compared: wizard() returns right after this line, before any other
    // preparation is traced.
    EXPECT_EQ(trace, "Error loading license C:\\pkg\\missing.txt.\n");
}

TEST_F(wizard_loop, after_a_finished_installation_the_finish_choice_or_the_restart)
{
    // The installation's data folder, where the choice is kept.
    const fs::path global = root.path() / "c" / "ProgramData" / "Tumo" / "Korvalune" / "global.ini";
    fs::create_directories(global.parent_path());
    work_succeeds = true;
    // The round without a restart comes first, since a shutdown request written by the other one
    // would stay in the root and fail its check.
    for (bool restart : {false, true}) {
        trace.clear();
        work_needs_restart = restart;
        // Written anew in each round, because the first one adds finish_link_checkbox_default=1,
        // which the second must not find.
        std::ofstream(global) << "[param]\nsend_usage_stats=1\n";
        // The script has to be in place before wizard(), which does not return until the sheet has
        // ended.
        gui::wizard_driver_start(through_all_pages(), {});
        setup::wizard(languages, 0, false, work);
        const gui::wizard_transcript transcript = gui::wizard_driver_finish();
        EXPECT_FALSE(transcript.script_ran_out);
        EXPECT_NE(trace.find("send_usage_stats=1 set\n"), std::string::npos);
        EXPECT_NE(trace.find("Wizard returned 1 (finished).\n"), std::string::npos);
        EXPECT_NE(work_thread_id, std::this_thread::get_id());
        EXPECT_EQ(read(root.path() / "message_boxes.log"), "") << "no question";
        EXPECT_EQ(read(root.path() / "shutdown_requests") != "", restart);
        // The finish page's box, ticked by default, is acted on unless the
        // machine restarts.
        EXPECT_EQ(trace.find("open url \"https://ad.invalid/") != std::string::npos, !restart) << trace;
        EXPECT_EQ(read(global).find("finish_link_checkbox_default=1") != std::string::npos, !restart);
    }
}

TEST_F(wizard_loop, a_page_that_asks_for_a_restart_gets_the_question)
{
    // work_needs_restart stays false: the restart is asked for by the page's message alone, which
    // leads to the question and not to an immediate restart.
    work_succeeds = work_asks_system_restart = true;
    // 7 is No and 6 is Yes. No comes first, as the shutdown request that Yes leaves behind would
    // fail the check for No.
    for (int answer : {7, 6}) {
        trace.clear();
        std::ofstream(root.path() / "message_box_script") << answer << "\n";
        gui::wizard_driver_start(through_all_pages(), {});
        setup::wizard(languages, 0, false, work);
        gui::wizard_driver_finish();
        // 3 is what a property sheet returns when a page asked for a restart of the system.
        EXPECT_NE(trace.find("Wizard returned 3 (finished).\n"), std::string::npos) << trace;
        // 0x24 is the yes and no buttons (0x04) with the question icon (0x20).
        EXPECT_NE(read(root.path() / "message_boxes.log").find("box 0x00000024 answer " + std::to_string(answer)),
                  std::string::npos)
            << read(root.path() / "message_boxes.log");
        EXPECT_EQ(read(root.path() / "shutdown_requests") != "", answer == 6) << answer;
        EXPECT_EQ(trace.find("open url"), std::string::npos) << "no finish actions";
    }
}

TEST_F(wizard_loop, each_language_chosen_on_the_welcome_page_builds_the_wizard_again)
{
    const fs::path pkg = root.path() / "c" / "pkg";
    std::ofstream(pkg / "setupml.txt")
        << "#language 0x409\nlanguage = \"English\";\nlanguage_local = \"English\";\nproduct = \"Korvalune\";\n"
           "welcome_line = \"EN welcome %? %?\";\n"
           "#language 0x407\nlanguage = \"Deutsch\";\nlanguage_local = \"Deutsch\";\nwelcome_line = \"DE welcome %? %?\";\n"
           "#language 0x40C\nlanguage = \"Francais\";\nlanguage_local = \"Francais\";\n"
           "welcome_line = \"FR welcome %? %?\";\n";
    std::ofstream(pkg / "fileauth.txt") << "[files]\nsetupml.txt\n";
    // Needed because wizard() reads install.ini again for the new language after each change.
    std::ofstream(pkg / "install.ini")
        << "[Installer]\nproduct=Korvalune\nlogfile=s.log\noldlogfile=s.old\nlicensefile=license.txt\n"
           "mlfile=setupml.txt\ninstdir=Korvalune\nregistry_product=Korvalune\nwebname=k\n"
           "daemon_wnd_class=KORVALUNE CLASS\ninfo_filename=i\nprodini_file=korvalune.ini\n"
           "alternate_homedir_regkey=Software\\Tumo\\Korvalune\n";
    setup::install_settings& s = setup::settings();
    s.mlfile = u"setupml.txt";
    // Loads the three languages and makes the English texts current, which is the state wizard()
    // expects for its first pass.
    ASSERT_TRUE(cl::ml_load_files(s.program_dir + s.mlfile, u"", languages));
    ASSERT_EQ(languages.find_language(0x409), 0x409);
    ASSERT_TRUE(setup::load_language_texts(*languages.current()));
    // The welcome page lists the languages by the names the list has.
    const std::u16string german = setup::get_language_entry(languages, 0x407).name,
                         french = setup::get_language_entry(languages, 0x40C).name;
    // The first ten characters are enough to tell the languages apart: "EN welcome" is exactly
    // ten. A page without control 256 gives an empty text.
    const auto title = [](const gui::page_snapshot& step) {
        const gui::control_snapshot* c = step.control(256);
        return c ? c->text.substr(0, 10) : std::u16string();
    };
    // Going back twice leads from the folder page over the licence page to the welcome page, where
    // the language can be chosen. Each choice ends the current sheet, so the next action meets the
    // first page of a new one.
    gui::wizard_driver_start(
        {// English: a folder chosen, back to the welcome page, German chosen.
         wizard_action::press(gui::id_next), wizard_action::tick(768), wizard_action::press(gui::id_next),
         wizard_action::browse(769, u"C:\\Chosen"), wizard_action::press(gui::id_back),
         wizard_action::press(gui::id_back), wizard_action::choose(257, german),
         // German: French chosen.
         wizard_action::choose(257, french),
         // French: the folder is still the chosen one.
         wizard_action::press(gui::id_next), wizard_action::tick(768), wizard_action::press(gui::id_next),
         wizard_action::tick(0), wizard_action::press(gui::id_cancel)},
        {});
    setup::wizard(languages, 0, false, work);
    const gui::wizard_transcript transcript = gui::wizard_driver_finish();
    EXPECT_FALSE(transcript.script_ran_out);
    size_t passes = 0;
    // One "Starting wizard." is traced per pass: English, German and French make three.
    for (size_t at = trace.find("Starting wizard."); at != std::string::npos; at = trace.find("Starting wizard.", at + 1))
        ++passes;
    EXPECT_EQ(passes, 3u);
    std::vector<std::u16string> titles;
    // Equal titles in a row count once, and pages without a title are passed over, so the return
    // to the English welcome page adds no second entry.
    for (const gui::page_snapshot& step : transcript.steps)
        if (!title(step).empty() && (titles.empty() || titles.back() != title(step))) titles.push_back(title(step));
    EXPECT_EQ(titles, (std::vector<std::u16string>{u"EN welcome", u"DE welcome", u"FR welcome"}));
    ASSERT_GE(transcript.steps.size(), 2u);
    // The step before the last still belongs to the folder page, where the script ends with
    // tick(0) and Cancel.
    const gui::page_snapshot& directory = transcript.steps[transcript.steps.size() - 2];
    ASSERT_NE(directory.control(768), nullptr);
    // The folder was chosen in the English pass and is shown in the French one, because wizard()
    // keeps one wizard_data for all passes.
    EXPECT_EQ(directory.control(768)->text, u"C:\\Chosen");
    EXPECT_EQ(cl::ml.get("welcome_line"), u"FR welcome %? %?");
    EXPECT_EQ(cl::ml.language_id, 0x40C);
    // The texts are shared by the whole process and would otherwise stay loaded for later tests.
    cl::ml.strings.clear();
}

}  // namespace
