// tray_process_test.cpp: korvalune as processes on a test machine root, as
// tray_program (korvalune.exe in the install folder): one running instance,
// second starts and the one-shot options, the driver install through
// velkond, the name check, the new user's settings, the start-up delay, and
// the restart once the driver's device appears.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/drvcall/tests/fake_control_device.h"
#include "common/window/tests/xvfb_server.h"
#include "demon/automation/kezconfig_tlb.h"
#include "demon/main/tests/tray_fixture.h"
#include "common/registry/winreg_key.h"
#include "demon/notify/notify.h"
#include "platform/com/remote_wire.h"
#include "platform/gui/window_remote.h"
#include "platform/shell/shell_link.h"
#include "platform/host/tests/piped_child.h"

namespace {

using tray_test::count;

// A korvalune process, its standard output and error read into one text.
class tray_process {
public:
    tray_process(const std::filesystem::path& program, const std::vector<std::string>& words)
        : child(with_program(program, words), true)
    {
    }
    // Reads until the output holds the text (true) or the bound passed.
    bool wait_for(const std::string& text, int seconds = 60)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (child.output.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end) return false;
            child.read_some(200);
        }
        return true;
    }
    // Reads to the end of the output (every process that shares it ended)
    // and gives the exit status.
    int finish()
    {
        child.read_to_end();
        return child.reap();
    }
    const std::string& output() const { return child.output; }

private:
    static std::vector<std::string> with_program(const std::filesystem::path& program,
                                                 const std::vector<std::string>& words)
    {
        std::vector<std::string> all{program.string()};
        all.insert(all.end(), words.begin(), words.end());
        return all;
    }
    host_test::piped_child child;
};

struct tray_program : tray_test::tray_fixture {
    std::filesystem::path program = install_file(u"korvalune.exe");

    tray_program() { install_program(); }
    ~tray_program() override
    {
        // An instance a failed case left behind ends.
        if (gui::find_window_w(demon::main_window_class, nullptr)) run({"-d"});
    }
    // Runs to the end: exit status and output.
    std::pair<int, std::string> run(const std::vector<std::string>& words, const std::filesystem::path& file = {})
    {
        tray_process p(file.empty() ? program : file, words);
        const int code = p.finish();
        return {code, p.output()};
    }
    bool wait_for_instance(bool present)
    {
        for (int i = 0; i < 3000; ++i) {
            if ((gui::find_window_w(demon::main_window_class, nullptr) != nullptr) == present) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    std::string trace_file() { return tray_test::read_file(data_file(u"trace.txt")); }
    // Polls the trace file (written by the program's flush job) until it
    // holds the text; false after the bound.
    bool wait_for_trace(const std::string& text)
    {
        for (int i = 0; i < 3000; ++i) {
            if (trace_file().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

TEST_F(tray_program, one_instance_runs_and_second_starts_forward_their_requests)
{
    tray_process a(program, {});
    ASSERT_TRUE(wait_for_instance(true)) << a.output();
    EXPECT_TRUE(a.wait_for("------ Korvalune (x64) daemon v13.10.3004 starting ------\nOS: Windows"));

    const auto second = run({});
    EXPECT_EQ(second.first, 0) << second.second;
    EXPECT_EQ(second.second.find("exit instance done"), std::string::npos);
    for (const char* option : {"-context_menu", "-show_calibration_msg", "-settings"}) EXPECT_EQ(run({option}).first, 0);
    const auto forwarded = run({"-add_msg", "0", "http://h/p"});
    EXPECT_EQ(forwarded.first, 0) << forwarded.second;
    EXPECT_TRUE(wait_for_instance(true));

    EXPECT_EQ(run({"-d"}).first, 0);
    EXPECT_EQ(a.finish(), 0);
    const std::string& out = a.output();
    EXPECT_TRUE(out.ends_with("\nexit instance done\n")) << out;
    const std::string file = trace_file();
    // No status window shows a message indicator: the messages open at once.
    EXPECT_EQ(count(file, "open url \"http://h/p\""), 1u) << file;
    EXPECT_EQ(count(file, "open url \"https://www.tumo.com/calibrated/?v=again\""), 1u) << file;
    // "-settings" opened the page, then met the running instance.
    EXPECT_EQ(count(file, "open url \"http://localhost:1487/korvalune/preferences.htm\""), 1u) << file;
    // The automation object was published for the run and withdrawn at its end.
    EXPECT_FALSE(std::filesystem::exists(com::wire::server_socket_path(demon::iid_ikezconfig)));
    // The driver was missing: its text in a box, and the program went on.
    EXPECT_NE(message_boxes().find("The Korvalune driver is not loaded."), std::string::npos) << message_boxes();
}

// The X server goes away under the program (the desktop session ended):
// the program shuts down as at the end of its session, says so in its
// trace, and ends; it does not live on without a screen.
TEST_F(tray_program, ends_as_at_the_end_of_its_session_when_its_x_server_goes_away)
{
    window_test::xvfb_server x_server;
    if (!x_server.start()) GTEST_SKIP() << "no Xvfb to start";
    // With its driver there, no box stops the start-up.
    drvcall_test::fake_control_device device;
    device.on_text = [](std::u16string_view) { return drvcall_test::text_answer(u"13.10.3004"); };
    // Only the program shows on that server; this process keeps its
    // headless screen.
    setenv("DISPLAY", x_server.display.c_str(), 1);
    setenv("KORVALUNE_GUI", "x11", 1);
    tray_process a(program, {});
    unsetenv("KORVALUNE_GUI");
    unsetenv("DISPLAY");
    ASSERT_TRUE(a.wait_for("------ Korvalune (x64) daemon v13.10.3004 starting ------")) << a.output();
    ASSERT_TRUE(wait_for_instance(true)) << a.output();

    x_server.stop();
    ASSERT_TRUE(a.wait_for("end session\n")) << a.output();
    EXPECT_EQ(a.finish(), 1) << "ended by the system, not of its own accord";
    EXPECT_TRUE(wait_for_instance(false)) << "the main window is gone";
    EXPECT_TRUE(wait_for_trace("end session")) << trace_file();
}

TEST_F(tray_program, a_text_for_no_instance_is_lost_after_the_wait)
{
    const auto r = run({"-add_msg", "lost"});
    EXPECT_EQ(r.first, 0) << r.second;
}

TEST_F(tray_program, exit_alone_ends_after_the_instance_check_and_starts_nothing)
{
    const auto r = run({"-exit"});
    EXPECT_EQ(r.first, 0) << r.second;
    EXPECT_FALSE(std::filesystem::exists(com::wire::server_socket_path(demon::iid_ikezconfig).parent_path()));
    EXPECT_EQ(gui::find_window_w(demon::main_window_class, nullptr), nullptr);
}

TEST_F(tray_program, the_install_options_call_velkond_and_answer_its_result)
{
    EXPECT_EQ(run({"-install"}).first, 1);   // no library to bind
    std::filesystem::copy_file(FAKE_VELKOND, install_file(u"velkond.dll"),
                               std::filesystem::copy_options::overwrite_existing);
    struct row {
        std::vector<std::string> words;
        int code;
        const char* printed;   // the fake export's line, or null
    };
    const row rows[] = {
        {{"-INSTALL"}, 7, "install_driver_ex C:\\Program Files\\Korvalune\\ C:\\Windows\\Korvalune_Setup_Log.txt 1\n"},
        {{"-Uninstall", "-b"}, 2, "uninstall_driver_ex C:\\Windows\\Korvalune_Setup_Log.txt 1\n"},
        {{"-deinstall"}, 2, "uninstall_driver_ex"},
        {{"-install_x", "-exit"}, 0, nullptr},
        {{"-installx", "-exit"}, 0, nullptr},
    };
    for (const row& r : rows) {
        const auto result = run(r.words);
        EXPECT_EQ(result.first, r.code) << r.words[0] << ": " << result.second;
        if (r.printed)
            EXPECT_NE(result.second.find(r.printed), std::string::npos) << r.words[0] << ": " << result.second;
        else
            EXPECT_EQ(result.second.find("install_driver_ex"), std::string::npos) << r.words[0];
    }
}

TEST_F(tray_program, under_another_name_the_program_says_so_and_ends)
{
    const std::filesystem::path renamed = install_file(u"other.exe");
    std::filesystem::copy_file(program, renamed);
    const auto r = run({}, renamed);
    EXPECT_EQ(r.first, 0) << r.second;
    EXPECT_NE(message_boxes().find("You must not rename korvalune.exe!\nName is now 'other.exe'\n"), std::string::npos)
        << message_boxes();
    EXPECT_EQ(gui::find_window_w(demon::main_window_class, nullptr), nullptr);
}

TEST_F(tray_program, a_new_user_gets_the_default_settings_and_an_existing_file_stays)
{
    const std::filesystem::path user_file = tray_test::host_path(demon::tray().user_dir + u"user_data.ini");
    std::filesystem::remove(user_file);
    tray_test::write_file(data_file(u"default_user_data.ini"), "[All]\ntest_allowed=1\n");
    const auto first = run({"-exit"});
    EXPECT_EQ(count(first.second, "Copied file C:\\ProgramData\\Tumo\\Korvalune\\default_user_data.ini to "), 1u)
        << first.second;
    EXPECT_EQ(tray_test::read_file(user_file), "[All]\ntest_allowed=1\n");

    tray_test::write_file(user_file, "[All]\nfulllangid=1033\n");
    const auto second = run({"-exit"});
    EXPECT_EQ(second.second.find("Copied file"), std::string::npos) << second.second;
    EXPECT_EQ(tray_test::read_file(user_file), "[All]\nfulllangid=1033\n");
}

TEST_F(tray_program, the_start_up_delay_comes_after_the_instance_check)
{
    tray_test::write_file(data_file(u"global.ini"), "[All]\nstartup_delay=3\n");
    tray_process a(program, {});
    EXPECT_TRUE(a.wait_for("startup delayed by 3 secs\n")) << a.output();
    ASSERT_TRUE(wait_for_instance(true)) << a.output();
    EXPECT_EQ(run({"-d"}).first, 0);
    EXPECT_EQ(a.finish(), 0);
}

// The named calls of the tray program (code 0x8000201C) by name.
struct ku_names {
    std::mutex lock;
    std::vector<std::string> names;
    void listen(drvcall_test::fake_control_device& d)
    {
        d.on_request = [this](uint32_t code, std::span<const uint8_t> in) {
            std::lock_guard<std::mutex> g(lock);
            if (code == 0x8000201C && in.size() >= 88)
                names.emplace_back(reinterpret_cast<const char*>(in.data() + 4),
                                   strnlen(reinterpret_cast<const char*>(in.data() + 4), 68));
            return drvcall_test::answer{};
        };
    }
    size_t count(const std::string& name)
    {
        std::lock_guard<std::mutex> g(lock);
        return size_t(std::count(names.begin(), names.end(), name));
    }
};

TEST_F(tray_program, a_driver_that_appears_after_the_start_restarts_the_program_linked)
{
    tray_process a(program, {});
    ASSERT_TRUE(wait_for_instance(true)) << a.output();
    // The main window shows before the start-up link opens the driver: a
    // device made now could be there for that link, which then needs no
    // restart. It appears once the link has failed (its failed open is in
    // the trace), so that the retry finds it.
    ASSERT_TRUE(wait_for_trace("driver korvalune$d open failed")) << trace_file();
    drvcall_test::fake_control_device device;
    device.on_text = [](std::u16string_view) { return drvcall_test::text_answer(u"13.10.3004"); };
    ku_names calls;
    calls.listen(device);
    ASSERT_TRUE(a.wait_for("daemon restarting...\n")) << a.output();
    EXPECT_EQ(calls.count("notify_demon_close"), 1u);
    // The new process links: its events and the bind signal reach the driver.
    for (int i = 0; i < 3000 && calls.count("no_ping_event") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(calls.count("unload_event"), 1u);
    EXPECT_EQ(calls.count("set_bind_event"), 1u);
    ASSERT_TRUE(wait_for_instance(true));
    EXPECT_EQ(run({"-d"}).first, 0);
    EXPECT_EQ(a.finish(), 0) << a.output();
    EXPECT_EQ(count(a.output(), "exit instance done\n"), 2u) << a.output();
    EXPECT_EQ(calls.count("notify_demon_close"), 2u);
}

TEST_F(tray_program, the_start_registers_the_toast_activator_with_its_shortcut)
{
    const std::u16string appdata = u"C:\\Users\\t\\AppData\\Roaming";
    const std::filesystem::path link = tray_test::host_path(appdata + std::u16string(demon::start_menu_link));
    std::filesystem::create_directories(link.parent_path());
    ::setenv("APPDATA", "C:\\Users\\t\\AppData\\Roaming", 1);
    const std::u16string key = u"SOFTWARE\\Classes\\CLSID\\{FD848478-65F5-4F01-ACD9-69195EC3631F}\\LocalServer32";
    for (bool read_only : {false, true}) {
        cl::winreg_delete_key(key.c_str(), win::hkey_current_user);
        if (read_only) {
            tray_test::write_file(link, "old");
            std::filesystem::permissions(link, std::filesystem::perms::owner_read);
        }
        tray_process a(program, {});
        ASSERT_TRUE(wait_for_instance(true)) << a.output();
        EXPECT_EQ(run({"-d"}).first, 0);
        EXPECT_EQ(a.finish(), 0);
        cl::winreg_key k;
        std::u16string value;
        ASSERT_TRUE(cl::winreg_open(k, key.c_str(), win::hkey_current_user, win::key_read));
        ASSERT_TRUE(cl::winreg_query_string(k, u"", value));
        EXPECT_EQ(value, u"\"" + install_dir + u"korvalune.exe\" -ToastActivated");
        if (read_only) {
            EXPECT_EQ(tray_test::read_file(link), "old");
            std::filesystem::permissions(link, std::filesystem::perms::owner_all);
            continue;
        }
        std::vector<shell::link_property> props;
        ASSERT_TRUE(shell::read_link_properties(tray_test::read_file(link), props));
        const std::vector<shell::link_property> expected = {
            {shell::pkey_app_user_model_id, {shell::vt_lpwstr, u"tumo.Korvalune.status.window", {}}},
            {shell::pkey_app_user_model_toast_activator_clsid, {shell::vt_clsid, u"", demon::toast_activator_clsid}}};
        EXPECT_EQ(props, expected);
        EXPECT_EQ(trace_file().find("load_icon("), std::string::npos) << trace_file();
    }
    ::unsetenv("APPDATA");
}

}  // namespace
