// command_line_test.cpp: option values and removal, and the evaluation of
// setup's command line against a package of the test's own: which wizard
// or one-shot action each option line leads to, the switches it turns on,
// and the failures before any wizard.
#include "installer/main/command_line.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/crash/crash_handler.h"
#include "common/dll/dll_cache.h"
#include "common/trace/string_trace.h"
#include "common/trace/tracer.h"
#include "installer/main/install_settings.h"
#include "installer/tasks/tests/network_adapters.h"
#include "installer/wizard/tests/page_typing.h"
#include "installer/wizard/virtual_wifi_pages.h"
#include "platform/com/net_sharing.h"
#include "common/wlan/hosted_network.h"
#include "platform/gui/wizard_driver.h"
#include "platform/machine/test_root.h"
#include "platform/wlan/simulated_adapter.h"
#include "platform/wlan/wlan_service.h"
#include "platform/wlan/wlanapi.h"

namespace {

// Covers setup's command line from the text helpers up to the whole evaluation. The first tests
// feed tables of strings to the option helpers; the others use a fixture that writes a package
// into a machine root, reads its install.ini and evaluates one line. What a line did is told from
// its return value, the trace, the switches, the logs of boxes and shell calls, and the wizard
// driver's transcript. Settings, switches and the simulated wireless service are process-wide, so
// they are reset between evaluations or when a test ends.
TEST(command_line, option_values_take_three_forms)
{
    struct row {
        const char* line;
        bool found;
        const char* value;
    };
    // A quoted value runs to the closing quote or the end of the line, an unquoted one to the next
    // blank, so "C:\x y" gives "C:\x". A blank straight after the name means no value, yet the
    // bare option at the end of the line counts as found and empty.
    const row rows[] = {
        {"-parentdir:\"C:\\a b\" -x", true, "C:\\a b"},
        {"-parentdir:C:\\x y", true, "C:\\x"},
        {"-parentdir C:\\x", false, ""},
        {"-a -parentdir", true, ""},
        {"-parentdirx:1", false, ""},
        {"x-parentdir:1", false, ""},
        {"-PARENTDIR:\"unterminated", true, "unterminated"},
    };
    for (const row& r : rows) {
        std::string value = "unchanged";
        EXPECT_EQ(setup::get_option_arg(r.line, "-parentdir", value), r.found) << r.line;
        // When the option is not found, the table makes no demand on the value.
        if (r.found) EXPECT_EQ(value, r.value) << r.line;
    }
}

TEST(command_line, options_are_taken_out_with_their_blanks)
{
    struct row {
        const char16_t* text;
        const char16_t* word;
        bool first_only;
        const char16_t* after;
        const char16_t* taken;
    };
    // A word ending in "=" takes the rest of its token along. Without it the name has to end there
    // or go on with an underscore, so "-x" takes "-X_1" but not "-xy". Case does not matter, and
    // an option must begin the text or follow a blank.
    const row rows[] = {
        {u"-a -x80=1 -b", u"-x80=", false, u"-a -b", u"-x80=1"},
        {u"-a -x80=0", u"-x80=", false, u"-a", u"-x80=0"},
        {u"-x80=0 -a", u"-x80=", false, u"-a", u"-x80=0"},
        {u"a-x80=1 -b", u"-x80=", false, u"a-x80=1 -b", u""},
        {u"-x -y -x", u"-x", false, u"-y", u"-x"},
        {u"-x -y -x", u"-x", true, u"-y -x", u"-x"},
        {u"-X_1 z", u"-x", false, u"z", u"-X_1"},
        {u"-xy z", u"-x", false, u"-xy z", u""},
    };
    for (const row& r : rows) {
        std::u16string text = r.text, taken;
        // The call reports true exactly when it took something out.
        EXPECT_EQ(setup::take_option_w(text, r.word, &taken, r.first_only), *r.taken != 0);
        EXPECT_EQ(text, r.after);
        // The taken text keeps the spelling of the line: searching "-x" yields "-X_1". Two equal
        // hits leave a single "-x" here.
        EXPECT_EQ(taken, r.taken);
    }
    std::u16string text = u"\"C:\\t.exe\" -a -x80=1";
    EXPECT_TRUE(setup::remove_option_w(text, u"-x80="));
    EXPECT_EQ(text, u"\"C:\\t.exe\" -a");

    std::u16string path = u"C:\\x";
    // The result is the new length: "C:\x" has four characters.
    EXPECT_EQ(setup::append_backslash_w(path), 4u);
    EXPECT_EQ(path, u"C:\\x\\");
    // A second call finds the backslash there and adds none.
    setup::append_backslash_w(path);
    EXPECT_EQ(path, u"C:\\x\\");
    // Only a to z are raised; the byte 0xE9 and the character U+00E9 stay as they are.
    EXPECT_EQ(setup::to_upper_ascii("a-Z\xe9"), "A-Z\xe9");
    EXPECT_EQ(setup::to_upper_ascii_w(u"a\u00e9"), u"A\u00e9");
}

// A package with a language file whose text for each key is the key.
struct eval_fixture : ::testing::Test {
    machine::test_root root;
    std::filesystem::path dir = root.path() / "c" / "pkg";
    std::string trace;
    cl::string_trace sink{&trace};

    eval_fixture()
    {
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "setupml.txt")
            << "#language 0x409\nproduct = \"product\";\n"
               "crash_msg_crash_installer = \"crash_msg_crash_installer\";\ncrash_msg_virus = \"crash_msg_virus\";\n"
               "crash_msg_virus_clean = \"crash_msg_virus_clean\";\ncrash_msg_hook = \"crash_msg_hook\";\n"
               "crash_msg_terminate = \"crash_msg_terminate\";\ncrash_msg_query_upload = \"crash_msg_query_upload\";\n"
               "crash_msg_new_release = \"crash_msg_new_release\";\ncrash_msg_new_beta = \"crash_msg_new_beta\";\n"
               "virtual_wifi_error_not_present = \"virtual_wifi_error_not_present\";\n"
               "virtual_wifi_header = \"virtual_wifi_header\";\nvirtual_wifi_stop_header = \"virtual_wifi_stop_header\";\n";
        // Names the language file of the package. The test that uses shipped.txt rewrites this
        // list to match.
        std::ofstream(dir / "fileauth.txt") << "[files]\nsetupml.txt\n";
        cl::tracer_add(&cl::msg_tracer, &sink);
    }
    ~eval_fixture() override
    {
        cl::tracer_remove(&cl::msg_tracer, &sink);
        // Evaluating a line puts the language file's texts into the crash dialog, which outlives
        // the fixture.
        cl::crash_dialog_texts() = cl::crash_texts();
    }
    // Runs one command line as a fresh setup would: writes install.ini, resets settings and
    // switches, reads the file, then evaluates. The result is that of eval_cmd_line.
    int32_t eval(const char* line, bool allow_silent = true, const char* mlfile = "setupml.txt")
    {
        std::ofstream(dir / "install.ini")
            << "[Installer]\nproduct=Korvalune\nlogfile=s.log\noldlogfile=s.old\nlicensefile=license.txt\nmlfile=" << mlfile
            << "\ninstdir=Korvalune\nregistry_product=Korvalune\nwebname=k\ndaemon_wnd_class=KORVALUNE CLASS\n"
               "info_filename=i\nalternate_homedir_regkey=Software\\Tumo\\Korvalune\nallow_silent="
            << (allow_silent ? 1 : 0) << "\n";
        setup::settings() = setup::install_settings();
        // Without this a switch from the previous line, such as -silent, would still be on.
        setup::cmdline_flags() = setup::command_line_flags();
        setup::read_install_ini_in(setup::settings(), u"Installer", u"C:\\pkg");
        // Cleared after the package is read, so the trace holds only what the evaluation itself
        // writes.
        trace.clear();
        return setup::eval_cmd_line(line);
    }
};

TEST_F(eval_fixture, each_option_line_leads_to_its_wizard_or_action)
{
    std::ofstream(dir / "license.txt") << "licence\n";
    // What each wizard writes first: the install wizard its stored choices
    // with the metadata, the uninstall wizard the usage choice alone.
    const std::string install = "send_usage_metadata=0 set\n", uninstall = "send_usage_stats=0 set\nStarting wizard.\n";
    struct row {
        const char* line;
        const std::string* start;   // null: no wizard, nothing written
        const char* log;            // all it writes
    };
    // -config wins over -uninstall on the same line, and -uninstallx is not taken for -uninstall,
    // so it leads to the install wizard.
    const row rows[] = {
        {"", &install, nullptr},
        {"-UNINSTALL", &uninstall, nullptr},
        {"-uninstall2", &uninstall, nullptr},
        {"-deinstall", &uninstall, nullptr},
        {"-updateuninstall", nullptr, nullptr},
        {"-config -uninstall", nullptr, ""},
        {"-nostart", &install, nullptr},
        {"-uninstallx", &install, nullptr},
    };
    for (const row& r : rows) {
        EXPECT_EQ(eval(r.line), 0) << r.line;
        // An empty log demands that nothing was written; a null one skips the comparison.
        if (r.log) EXPECT_EQ(trace, r.log) << r.line;
        if (r.start == &install) EXPECT_NE(trace.find(install), std::string::npos) << r.line << ": " << trace;
        // Position 0: the usage choice must be the very first thing written, while the install
        // wizard's line may come later.
        if (r.start == &uninstall) EXPECT_EQ(trace.find(uninstall), 0u) << r.line << ": " << trace;
        // The update uninstall removes what is installed without a wizard.
        if (std::string(r.line) == "-updateuninstall") {
            EXPECT_EQ(trace.find("Stopping daemon.\n"), 0u) << trace;
        }
    }
    EXPECT_EQ(cl::crash_dialog_texts().unhandled, u"crash_msg_crash_installer");
    EXPECT_EQ(cl::crash_dialog_texts().new_beta, u"crash_msg_new_beta");
}

// "-config" hands the product's network page to the system's HTML
// application host through the shell, and fails when the shell refuses.
TEST_F(eval_fixture, config_runs_the_network_page_with_the_html_application_host)
{
    EXPECT_EQ(eval("-config"), 0);
    std::string system_dir;
    for (char16_t c : cl::system_dir()) system_dir += char(c);
    std::ifstream log(root.path() / "shell_execute.log");
    // The whole log is compared, so the shell was called exactly once. The system folder already
    // ends in a backslash, since the program name follows it directly.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(log), {}),
              "verb open file " + system_dir +
                  "mshta.exe parameters \"C:\\pkg\\dialog\\netconfig.tuhta\" directory C:\\pkg show 1 answer 0\n");
    // ShellExecute reports success only with values above 32, so an answer of 2 is a failure.
    std::ofstream(root.path() / "shell_execute_answer") << 2;
    EXPECT_EQ(eval("-config"), -1);
}

// The virtual Wi-Fi's options on a machine with a ready wireless adapter,
// with its hosted network running, and without an adapter.
TEST_F(eval_fixture, the_virtual_wifi_options_need_a_wireless_adapter)
{
    wlan::reset_service();
    wlan::add_wlanapi_library();
    // Restores the simulated service even when a failing ASSERT leaves the test early.
    struct gone_after {
        ~gone_after()
        {
            wlan::remove_wlanapi_library();
            wlan::reset_service();
        }
    } after;
    wlan::with_service([](wlan::service_state& s) {
        wlan::sim_interface i;
        i.info.state = 1;
        s.interfaces.push_back(i);
    });
    // The wizard each option shows, told by its page's header (a script that
    // ends at once closes the sheet: it answers -1).
    auto shown = [&](const char* line) {
        gui::wizard_driver_start({}, {});
        EXPECT_EQ(eval(line), 0) << line;
        const gui::wizard_transcript t = gui::wizard_driver_finish();
        return t.steps.empty() ? std::u16string() : t.steps.front().header_title;
    };
    // In the first row the virtual Wi-Fi option wins over -uninstall.
    const std::pair<const char*, const char16_t*> rows[] = {
        {"-uninstall -start_virtual_wifi", u"virtual_wifi_header"},
        {"-stop_virtual_wifi", u"virtual_wifi_stop_header"},
        {"-virtual_wifi", u"virtual_wifi_header"},
    };
    for (const auto& [line, header] : rows) {
        EXPECT_EQ(shown(line), header) << line;
        // The wizard's own -1 shows up in the trace only; shown has already checked that the
        // evaluation returned 0.
        EXPECT_EQ(trace, "Starting wizard.\nWizard returned -1 (error starting wizard).\n") << line;
    }
    {
        // The object is gone at the end of this block, but the network it started must go on
        // running for the next check.
        cl::wireless_hosted_network hosted;
        ASSERT_TRUE(hosted.start("net", "password"));
    }
    EXPECT_EQ(shown("-virtual_wifi"), u"virtual_wifi_stop_header") << "the running network is stopped";

    wlan::with_service([](wlan::service_state& s) { s.interfaces.clear(); });
    for (const auto& [line, header] : rows) {
        EXPECT_EQ(shown(line), u"") << line;
        // An empty trace, without "Starting wizard.", shows that evaluation stopped before any
        // wizard.
        EXPECT_EQ(trace, "") << line;
    }
    std::ifstream in(root.path() / "message_boxes.log");
    const std::string boxes((std::istreambuf_iterator<char>(in)), {});
    // 0x10 is MB_ICONERROR: the missing adapter is told as an error.
    EXPECT_NE(boxes.find("box 0x00000010 answer 1 title Korvalune\nvirtual_wifi_error_not_present\n"),
              std::string::npos)
        << boxes;
}

// A root given a simulated wireless adapter as a real one is (wlansim):
// "-virtual_wifi" runs the start wizard through with the shipped texts, the
// network starts and shares the chosen connection; run again, the stop
// wizard stops it.
TEST_F(eval_fixture, the_virtual_wifi_wizards_run_through_on_a_root_given_a_simulated_adapter)
{
    std::filesystem::copy_file(std::filesystem::path(SETUP_BUILD) / "setup_package" / "setupml.txt",
                               dir / "shipped.txt");
    std::ofstream(dir / "fileauth.txt") << "[files]\nshipped.txt\n";
    ASSERT_TRUE(wlan::add_simulated_adapter(u"Simulated Wireless Adapter"));
    struct gone_after {
        ~gone_after()
        {
            wlan::remove_simulated_adapter();
            wlan::remove_wlanapi_library();
            wlan::reset_service();
        }
    } after;
    const com::guid lan = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
    // Gives the wizard a connection named Ethernet to choose. Its guid is used again below to look
    // up the sharing state.
    setup_test::add_adapter(u"0000", lan, u"Ethernet");
    // Answers empty when the network is not started, because the service's ssid is only looked at
    // while it runs.
    const auto started_ssid = [] {
        std::string ssid;
        wlan::with_service([&](wlan::service_state& st) { ssid = st.started ? st.ssid : std::string(); });
        return ssid;
    };

    // Runs "-virtual_wifi" with the script: the wizard shown, told by its
    // header, and its one message box, answered OK.
    const auto run = [&](std::vector<gui::wizard_action> script, const char16_t* header, const char16_t* box) {
        gui::wizard_driver_start(std::move(script), {gui::idok});
        EXPECT_EQ(eval("-virtual_wifi", true, "shipped.txt"), 0);
        const gui::wizard_transcript t = gui::wizard_driver_finish();
        EXPECT_FALSE(t.script_ran_out) << trace;
        EXPECT_EQ(t.steps.empty() ? u"" : t.steps.front().header_title, header);
        // Any count other than one box yields an empty text and fails the comparison.
        EXPECT_EQ(t.boxes.size() == 1 ? t.boxes[0].text : u"", box);
    };
    run({page_typing::type_text(setup::id_vw_ssid, u"Home"), page_typing::type_text(setup::id_vw_password, u"8 chars!"),
         gui::wizard_action::choose(setup::id_vw_connection, u"Ethernet"), gui::wizard_action::press(gui::id_finish)},
        u"Virtual Wi-Fi", u"The virtual Wi-Fi is running. Other devices can now connect to it.");
    EXPECT_EQ(started_ssid(), "Home");
    // The chosen connection becomes the public side of the sharing and the hosted network the
    // private side.
    EXPECT_EQ(com::sharing_state(lan), com::icssharingtype_public);
    EXPECT_EQ(com::sharing_state(com::hosted_network_connection_guid), com::icssharingtype_private);

    // The same option as before: now that the network runs, it leads to the stop wizard.
    run({gui::wizard_action::press(gui::id_finish)}, u"Stop the virtual Wi-Fi", u"The virtual Wi-Fi has been stopped.");
    EXPECT_EQ(started_ssid(), "");
}

TEST_F(eval_fixture, update_silent_and_the_other_switches)
{
    eval("-update");
    // A reference to the process-wide settings, which eval assigns anew, so the checks after later
    // calls see the current values.
    const setup::install_settings& s = setup::settings();
    for (bool skip : {s.skip_inst_welcome, s.skip_inst_license, s.skip_inst_directory, s.skip_inst_hangup,
                      s.skip_inst_vista, s.skip_inst_features, s.skip_restore_point})
        EXPECT_TRUE(skip);
    // An update skips the pages before the installation but still shows the finish page.
    EXPECT_FALSE(s.skip_inst_finish);
    EXPECT_TRUE(setup::cmdline_flags().update);
    EXPECT_FALSE(setup::cmdline_flags().downgrade);

    eval("-downgrade -silent -ide -nowebview2 -win10");
    EXPECT_TRUE(s.skip_inst_welcome);
    EXPECT_TRUE(setup::cmdline_flags().downgrade);
    EXPECT_TRUE(setup::cmdline_flags().silent);
    EXPECT_TRUE(setup::cmdline_flags().ignore_daemon_error);
    EXPECT_TRUE(setup::cmdline_flags().no_webview);
    EXPECT_TRUE(setup::cmdline_flags().win10);

    // With allow_silent=0 in install.ini the option has no effect: neither the switch nor the
    // skipping of pages is turned on.
    eval("-silent", false);
    EXPECT_FALSE(setup::cmdline_flags().silent);
    EXPECT_FALSE(s.skip_inst_welcome);
}

TEST_F(eval_fixture, a_missing_language_file_ends_before_any_wizard)
{
    EXPECT_EQ(eval("-uninstall", true, "missing.txt"), -1);
    // The trace holds this message alone, so the uninstall wizard asked for was not started.
    EXPECT_EQ(trace, "Error getting languages from file missing.txt.\n");
    std::ifstream in(root.path() / "message_boxes.log");
    const std::string boxes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(boxes.find("title Korvalune\nError getting languages from file missing.txt.\n"), std::string::npos)
        << boxes;
}

}  // namespace
