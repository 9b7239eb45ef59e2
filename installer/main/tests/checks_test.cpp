// checks_test.cpp: the checks before the wizard against a package of the
// test's own: user files taken from a parent folder without overwriting,
// the language of an existing installation, a missing temporary folder with
// and without the report, and the install mutex, also against a second
// setup.exe started while this process shows its wizard.
#include "installer/main/checks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "common/file/folders.h"
#include "common/format/format.h"
#include "common/http_client/tests/loopback_server.h"
#include "common/lang/ml.h"
#include "common/registry/winreg_key.h"
#include "common/text/utf8.h"
#include "common/trace/string_trace.h"
#include "common/trace/tracer.h"
#include "installer/main/install_settings.h"
#include "installer/main/tests/run_program.h"
#include "installer/tasks/machine_hash.h"
#include "installer/tasks/status_report.h"
#include "installer/wizard/wizard_sheet.h"
#include "platform/gui/prop_sheet.h"
#include "platform/gui/window_system.h"
#include "platform/gui/wizard_driver.h"
#include "platform/machine/root.h"
#include "platform/machine/test_root.h"

namespace {

namespace fs = std::filesystem;

// Runs the checks setup makes before its wizard inside a machine root made for each test, with a
// small package at C:\pkg. The fixture writes install.ini, loads it into the process-wide settings
// and collects trace messages in a string; helpers translate Windows paths to files under the
// root, and message boxes are read back from a log file there. Tests prepare files, registry
// values or a scripted box answer, call one check, then compare its result with the files, the
// trace and the boxes. The last fixture adds a real setup.exe that runs as a second process
// against this one.
struct checks : ::testing::Test {
    machine::test_root root;
    fs::path pkg = root.path() / "c" / "pkg";
    std::string trace;
    cl::string_trace sink{&trace};
    // Copied before the constructor loads its own install.ini, so the destructor can put back what
    // other tests in this process expect.
    setup::install_settings saved = setup::settings();

    checks()
    {
        fs::create_directories(pkg);
        // Loaded before the sink is added, so messages from this first read do not end up in the
        // trace.
        ini("");
        cl::tracer_add(&cl::msg_tracer, &sink);
    }
    ~checks() override
    {
        // The tracer holds a pointer to the sink, which must be taken out before the sink and its
        // string are destroyed.
        cl::tracer_remove(&cl::msg_tracer, &sink);
        setup::settings() = saved;
    }
    // install.ini with the extra lines, read as setup reads it.
    void ini(const std::string& extra)
    {
        std::ofstream(pkg / "install.ini")
            << "[Installer]\nproduct=Korvalune\nlogfile=s.log\noldlogfile=s.old\nmlfile=setupml.txt\n"
               "instdir=Korvalune\nregistry_product=Korvalune\nwebname=k\ndaemon_wnd_class=KORVALUNE CLASS\n"
               "info_filename=i\nalternate_homedir_regkey=Software\\Tumo\\Korvalune\nprodini_file=korvalune.ini\n"
               "prodini_langsection=param\nprodini_langkey=language\n"
            << extra;
        // Starts again from the defaults, so a value from an earlier install.ini does not linger.
        // The stream above was a temporary and is already closed, so the whole file is on disk
        // when it is read.
        setup::settings() = setup::install_settings();
        setup::read_install_ini_in(setup::settings(), u"Installer", u"C:\\pkg");
    }
    // Needs a full path with drive letter, colon and backslash. "C:\pkg\b.dat" loses its first
    // three characters, becomes "pkg/b.dat" and ends up as c/pkg/b.dat under the root.
    fs::path host(const std::string& windows_path)
    {
        std::string p = windows_path.substr(3);
        for (char& c : p)
            if (c == '\\') c = '/';
        // Setting bit 0x20 turns a capital drive letter into the small one that names the drive's
        // folder: 'C' is 0x43, 'c' is 0x63.
        return root.path() / std::string(1, char(windows_path[0] | 0x20)) / p;
    }
    // Creates the parent folders and replaces a file that already exists, which the language test
    // uses to change an ini file between calls.
    void put(const std::string& windows_path, const std::string& bytes)
    {
        fs::create_directories(host(windows_path).parent_path());
        std::ofstream(host(windows_path), std::ios::binary) << bytes;
    }
    // A missing file reads as an empty string, so comparing with some text also proves that the
    // file exists.
    std::string get(const std::string& windows_path)
    {
        std::ifstream in(host(windows_path), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Without a log file the result is empty, which the tests take to mean that no box was shown.
    std::string boxes()
    {
        std::ifstream in(root.path() / "message_boxes.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The user's temporary folder made impossible: a file in its place.
    void block_temp_folder()
    {
        const std::string local = "C:\\Users\\" + cl::to_utf8(machine::user_name()) + "\\AppData\\Local";
        fs::create_directories(host(local));
        put(local + "\\Temp", "not a folder");
    }
};

TEST_F(checks, user_files_come_from_the_parent_folder_without_overwriting)
{
    // The extra lines open a section of their own after [Installer]. It holds a comment, a
    // wildcard, a name with trailing blanks and a pattern that matches nothing.
    ini("[copy]\n; a comment\n*.dat\nnotes.txt   \nmissing*.x\n");
    put("C:\\parent dir\\a.dat", "new a");
    put("C:\\parent dir\\b.dat", "new b");
    put("C:\\parent dir\\notes.txt", "notes");
    put("C:\\parent dir\\other.txt", "other");
    // A folder whose name fits *.dat; it must not be copied.
    fs::create_directories(host("C:\\parent dir\\dir.dat"));
    put("C:\\pkg\\b.dat", "old b");
    setup::copy_user_files("C:\\parent dir");
    EXPECT_EQ(get("C:\\pkg\\a.dat"), "new a");
    EXPECT_EQ(get("C:\\pkg\\b.dat"), "old b");
    EXPECT_EQ(get("C:\\pkg\\notes.txt"), "notes");
    EXPECT_FALSE(fs::exists(host("C:\\pkg\\other.txt")));
    EXPECT_FALSE(fs::exists(host("C:\\pkg\\dir.dat")));
    // Only the start of the message is compared, because the error text after it is left open.
    const std::string line = "Cannot copy file C:\\parent dir\\b.dat to C:\\pkg\\b.dat: ";
    ASSERT_EQ(trace.rfind(line, 0), 0u) << trace;
    // Just the refused overwrite is reported. The pattern without a match, the comment line and
    // the skipped folder leave no message.
    EXPECT_EQ(std::count(trace.begin(), trace.end(), '\n'), 1) << trace;

    trace.clear();
    // An empty parent folder means there is nothing to copy, and that is no error.
    setup::copy_user_files("");
    EXPECT_EQ(trace, "");
}

TEST_F(checks, the_language_of_an_existing_installation)
{
    uint16_t id = 0;
    setup::get_existing_lang_id(id);
    EXPECT_EQ(id, 0) << "nothing installed";

    // An older installation known by its home folder only.
    put("C:\\Old\\korvalune.ini", "[param]\nlanguage=1031\n");
    // The version key lies below the alternate_homedir_regkey of install.ini. Its homedir leads to
    // the folder whose prodini_file, korvalune.ini, holds the language under the configured
    // section and key.
    ASSERT_TRUE(cl::winreg_write_string(win::hkey_local_machine, u"Software\\Tumo\\Korvalune\\13.00", u"homedir",
                                        u"C:\\Old"));
    setup::get_existing_lang_id(id);
    EXPECT_EQ(id, 1031);

    // A registered installation: global.ini, else user_data.ini.
    ASSERT_TRUE(cl::reg_write_install_dir(u"Korvalune", u"", u"C:\\Program Files\\Korvalune\\"));
    const std::string global = cl::to_utf8(cl::program_data_dir(u"Korvalune")) + "global.ini";
    const std::string user =
        cl::to_utf8(cl::program_data_dir(win::folderid_local_app_data, u"Korvalune")) + "user_data.ini";
    // global.ini exists but lacks the language key, so the lookup has to go on to user_data.ini.
    put(global, "[param]\nother=1\n");
    put(user, "[param]\nlanguage=1036\n");
    id = 0;
    setup::get_existing_lang_id(id);
    EXPECT_EQ(id, 1036);
    // Both files now name a language, and global.ini wins: 1040, not 1036.
    put(global, "[param]\nlanguage=1040\n");
    setup::get_existing_lang_id(id);
    EXPECT_EQ(id, 1040);
    put(global, "");
    put(user, "");
    // C:\Old\korvalune.ini still says 1031 here. That 7 survives shows that the older home folder
    // is not consulted once an installation is registered.
    id = 7;
    setup::get_existing_lang_id(id);
    EXPECT_EQ(id, 7) << "no key anywhere leaves the id";
}

TEST_F(checks, every_system_folder_known)
{
    EXPECT_TRUE(setup::check_system_dirs());
    EXPECT_EQ(boxes(), "");
}

TEST_F(checks, without_a_temporary_folder_the_user_is_asked_and_no_report_goes_out_on_no)
{
    // No answer is scripted in this test, so the box gets the simulation's default answer.
    block_temp_folder();
    EXPECT_FALSE(setup::check_system_dirs());
    EXPECT_NE(boxes().find("title Korvalune\nYour Temp directory cannot be determined.\n\nDo you wish to send an "
                           "automated report about this problem to Tumo?\n.\n"),
              std::string::npos)
        << boxes();
}

TEST_F(checks, without_a_temporary_folder_yes_sends_the_report)
{
    http_test::tls_server server;
    if (!server.running()) GTEST_SKIP() << "no TLS server (openssl tool or TLS in the server library missing)";
    // The server's certificate authority goes into the machine root's trusted store, so that the
    // report's TLS connection can accept the local server.
    const fs::path store = machine::trusted_roots_path();
    fs::create_directories(store.parent_path());
    std::ofstream(store, std::ios::binary) << server.ca_pem();
    setup::status_report_service().host = cl::from_utf8("127.0.0.1:" + std::to_string(server.port()));
    setup::process_machine_hash().hash = u"0123456789abcdef";
    // The scripted answer to the box: 6 is IDYES.
    std::ofstream(root.path() / "message_box_script") << "6\n";
    block_temp_folder();
    EXPECT_FALSE(setup::check_system_dirs());
    // Both objects are process-wide. They are reset before the assertions, since a failing ASSERT
    // leaves the test at once and would pass the local host on to later tests.
    setup::status_report_service() = {};
    setup::process_machine_hash() = {};
    const auto requests = server.requests();
    // Must hold before requests[0] is read below.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].uri.find("&stat=FAIL&code=9&text=INITIALIZING&"), std::string::npos) << requests[0].uri;
    EXPECT_NE(requests[0].uri.find("&lasterror=4&errordesc=Cannot%20determine%20Temp%20directory.&"),
              std::string::npos)
        << requests[0].uri;
    EXPECT_EQ(requests[0].uri.find("&progress="), std::string::npos) << requests[0].uri;
    EXPECT_EQ(requests[0].uri.find("&meta_dump="), std::string::npos) << requests[0].uri;
}

TEST_F(checks, of_two_setups_at_once_exactly_one_takes_the_install_mutex)
{
    setup::settings().install_mutex_name = u"checks_test_install_mutex";
    // Hands the turn over: at 1 the first thread has made its attempt, at 2 the second has, and
    // only then may the first thread end.
    std::atomic<int> step{0};
    // Each starts as the opposite of what is expected, so a call that never stored its result
    // would fail the test.
    bool first = false, second = true;
    // The first setup keeps running while the second starts.
    std::thread one([&] {
        first = setup::install_mutex_ok();
        step = 1;
        while (step != 2) std::this_thread::yield();
    });
    std::thread two([&] {
        while (step != 1) std::this_thread::yield();
        second = setup::install_mutex_ok();
        step = 2;
    });
    one.join();
    two.join();
    EXPECT_TRUE(first);
    EXPECT_FALSE(second);
    EXPECT_EQ(boxes(), "") << "no box";
}

// A product name of install.ini too long for a mutex's name: setup says
// why it ends instead of ending as if another setup ran.
TEST_F(checks, an_install_mutex_that_cannot_be_made_is_said)
{
    ini("");
    // Far beyond MAX_PATH, the length Windows allows for a mutex name.
    setup::settings().install_mutex_name = std::u16string(70000, u'A') + u"_install_mutex";
    EXPECT_FALSE(setup::install_mutex_ok());
    const std::string said = "The install mutex, named after install.ini's product, cannot be created: ";
    EXPECT_NE(trace.find(said), std::string::npos) << trace;
    // The line break in front pins the message to the start of a line in the box, so the box opens
    // its text with it.
    EXPECT_NE(boxes().find("\n" + said), std::string::npos) << boxes();
}

// setup.exe of the build's package, copied into the machine root.
struct second_setup : checks {
    fs::path install = root.path() / "c" / "Program Files" / "Korvalune";
    std::u16string caption;

    second_setup()
    {
        fs::create_directories(install);
        // The second process sees these files as C:\Program Files\Korvalune, the path that
        // run_setup starts.
        for (const char* name : {"setup.exe", "install.ini", "setupml.txt", "fileauth.txt", "license.txt"})
            fs::copy_file(fs::path(SETUP_BUILD) / "setup_package" / name, install / name);
        // The name setup derives from product=Korvalune. Both processes must use the same name, or
        // the second would not notice the first.
        setup::settings().install_mutex_name = u"Korvalune_install_mutex";
        // The package's language file names the wizards.
        cl::ml.strings[u"install_wizard_name"].text = u"%? Setup";
        cl::ml.strings[u"uninstall_wizard_name"].text = u"%? Uninstall";
        caption = cl::format(u"%? Uninstall", u"Korvalune");
    }
    ~second_setup() override
    {
        // The language strings are process-wide, so entries added for this fixture are taken out
        // again.
        cl::ml.strings.erase(u"install_wizard_name");
        cl::ml.strings.erase(u"uninstall_wizard_name");
    }
    uint32_t run_setup() { return run_program(u"\"C:\\Program Files\\Korvalune\\setup.exe\""); }
};

// Returning 0 leaves every message of the page to the default handling.
intptr_t quiet_page(gui::hwnd, uint32_t, gui::wparam, gui::lparam) { return 0; }

TEST_F(second_setup, a_second_setup_ends_at_once_and_brings_the_first_wizard_forward)
{
    // This process takes the mutex first and so plays the setup that is already running.
    ASSERT_TRUE(setup::install_mutex_ok());
    setup::wizard_sheet wizard(caption, nullptr, nullptr);
    cl::proppage_template page;
    page.set_size(setup::interior_cx, setup::interior_cy);
    page.set_title(caption);   // the sheet shows its page's caption
    ASSERT_TRUE(wizard.add_interior_page(page, quiet_page, 0, u"Header", u"Sub"));
    gui::hwnd sheet = nullptr, other = nullptr;
    uint32_t code = 0;
    gui::wizard_driver_start(
        {gui::wizard_action::call([&] {
             // Remembers the wizard while it is in front; the later wait compares against this
             // window.
             sheet = gui::get_foreground_window();
             // A second window takes the foreground away from the wizard. Without it the wizard
             // would be in front all along and the wait would prove nothing.
             other = gui::create_window_ex_w(0, u"Static", u"other", gui::ws_popup, 0, 0, 10, 10, nullptr, nullptr,
                                             nullptr, nullptr);
             gui::show_window(other, gui::sw_show);
             gui::set_foreground_window(other);
         }),
         gui::wizard_action::call([&] { code = run_setup(); }),
         gui::wizard_action::wait_until([&] { return gui::get_foreground_window() == sheet; }),
         gui::wizard_action::press(gui::id_cancel)},
        {});
    EXPECT_EQ(wizard.run(), 0);
    const gui::wizard_transcript transcript = gui::wizard_driver_finish();
    gui::destroy_window(other);
    EXPECT_FALSE(transcript.wait_failed) << "the first wizard did not come forward";
    // Rules out that the wait succeeded by comparing one null window with another.
    EXPECT_NE(sheet, nullptr);
    // The second setup's result of -1, seen as an unsigned exit code.
    EXPECT_EQ(code, 0xFFFFFFFFu);
    EXPECT_EQ(boxes(), "") << "no box";
}

}  // namespace
