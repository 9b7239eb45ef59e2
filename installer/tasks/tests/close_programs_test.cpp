// close_programs_test.cpp: programs with a window of a class (the window
// program in another process) closed, outlasting their window, ignoring the
// close and then ended; install.ini's lists; starting programs.
#include "installer/tasks/close_programs.h"

#include "common/lang/ml.h"
#include "demon/system/tests/window_program_run.h"
#include "installer/main/install_settings.h"
#include "installer/tasks/tests/setup_fixture.h"
#include "platform/gui/window_system.h"
#include "platform/win32/path/current_dir.h"

namespace {

// Runs setup's functions for closing, ending and starting programs against helper processes that
// own a window of a given class and react to a close as told: close, linger or ignore. The fixture
// gives two message texts a recognisable pattern and makes C:\Setup the current folder, where the
// tests put install.ini; its destructor undoes both, since they are process-wide. Most checks
// compare the trace word for word and then ask whether the helper has ended. Calls that have to
// time out run on a fake clock, so the test does not spend the real time.
struct close_programs : setup_fixture {
    close_programs()
    {
        for (const char* key : {"wrn_close_application", "err_create_process"})
            cl::ml.strings[cl_key(key)].text = cl_key(key) + u" %? / %?";
        std::filesystem::create_directories(host("Setup"));
        win::set_current_directory_w(u"C:\\Setup");
    }
    ~close_programs() override
    {
        for (const char* key : {"wrn_close_application", "err_create_process"}) cl::ml.strings.erase(cl_key(key));
        win::set_current_directory_w(u"C:\\");
    }
    // Widens character by character, which suits the ASCII keys used here.
    static std::u16string cl_key(const char* key) { return std::u16string(key, key + std::strlen(key)); }
    void install_ini(const std::string& text) { put("Setup/install.ini", text); }
    // A log that does not exist reads as an empty text, which is how a test sees that no box was
    // shown.
    std::string boxes()
    {
        std::ifstream in(root.path() / "message_boxes.log", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(close_programs, a_window_that_closes_leaves_its_program_file_writable)
{
    window_program_run tray("Program Files\\K\\tray.exe", "TrayWnd", "close");
    EXPECT_TRUE(setup::close_process_by_wndclass(u"TrayWnd", 60000, true));
    EXPECT_TRUE(tray.wait_end());
    EXPECT_EQ(trace,
              "Closing process with window of class TrayWnd and waiting until its executable is writable.\n"
              "Window of class TrayWnd has been closed.\n"
              "File C:\\Program Files\\K\\tray.exe is writable.\n");
}

TEST_F(close_programs, two_windows_of_the_class_are_closed_in_one_call_and_none_means_not_running)
{
    window_program_run first("K\\a.exe", "TrayWnd", "close");
    // The class differs from the first one in case only, so this also checks that classes are
    // matched without regard to case.
    window_program_run second("K\\b.exe", "trayWND", "close");
    EXPECT_TRUE(setup::close_process_by_wndclass(u"TrayWnd", 60000, false));
    EXPECT_TRUE(first.wait_end());
    EXPECT_TRUE(second.wait_end());
    EXPECT_NE(trace.find("File C:\\K\\a.exe is writable.\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("File C:\\K\\b.exe is writable.\n"), std::string::npos) << trace;
    // That line belongs to a call that finds no window from the start, not to one that has closed
    // them all.
    EXPECT_EQ(trace.find("No window"), std::string::npos);

    trace.clear();
    // Nothing to close is a success, not an error.
    EXPECT_TRUE(setup::close_process_by_wndclass(u"TrayWnd", 60000, true));
    EXPECT_EQ(trace,
              "Closing process with window of class TrayWnd and waiting until its executable is writable.\n"
              "No window of class TrayWnd found. Assuming process is not running.\n");
}

TEST_F(close_programs, a_process_that_outlives_its_window_is_waited_for_and_the_call_still_succeeds)
{
    // This helper closes its window but goes on running.
    window_program_run tray("K\\tray.exe", "TrayWnd", "linger");
    nt::fake_clock clock;
    bool result = false;
    run_on_moving_clock(clock, [&] { result = setup::close_process_by_wndclass(u"TrayWnd", 5000, true); });
    // The closed window decides the result; the process that is still there shows up only in the
    // trace.
    EXPECT_TRUE(result);
    EXPECT_FALSE(tray.ended());
    EXPECT_EQ(trace,
              "Closing process with window of class TrayWnd and waiting until its executable is writable.\n"
              "Window of class TrayWnd has been closed.\n"
              "Timed out waiting for handle of process with window of class TrayWnd to signal.\n");
}

TEST_F(close_programs, a_program_ignoring_the_close_times_out_and_is_then_terminated)
{
    window_program_run tray("K\\tray.exe", "TrayWnd", "ignore");
    {
        nt::fake_clock clock;
        // Starts as the opposite of the expected answer, so a call that never ran would fail the
        // check.
        bool result = true;
        run_on_moving_clock(clock, [&] { result = setup::close_process_by_wndclass(u"TrayWnd", 60000, true); });
        EXPECT_FALSE(result);
        EXPECT_EQ(trace,
                  "Closing process with window of class TrayWnd and waiting until its executable is writable.\n"
                  "Timed out waiting for window of class TrayWnd to close.\n");
        EXPECT_FALSE(tray.ended());
        // Set back to the opposite of what is expected next, for the same reason.
        result = false;
        run_on_moving_clock(clock, [&] { result = setup::terminate_process_by_wndclass(u"TrayWnd", 30000); });
        EXPECT_TRUE(result);
    }
    // Waits outside the block, after the fake clock is gone, because the helper ends in real time.
    EXPECT_TRUE(tray.wait_end());
    EXPECT_TRUE(setup::terminate_process_by_wndclass(u"TrayWnd", 30000)) << "no window left";
}

TEST_F(close_programs, the_warning_list_keeps_the_later_name_and_the_box_names_open_applications)
{
    // The later TrayWnd replaces the earlier one, a line without "=" gets an empty name, and the
    // comment and the other section are left out.
    install_ini("[warn_by_window_class]\r\n; a comment\r\nTrayWnd=Old name\r\nEditorWnd=Editor\r\n"
                "TrayWnd=Tray program\r\nBareClass\r\n[other]\r\nX=Y\r\n");
    setup::window_class_warnings list;
    setup::warn_by_window_class(list);
    EXPECT_EQ(list, (setup::window_class_warnings{{u"BareClass", u""}, {u"EditorWnd", u"Editor"},
                                                  {u"TrayWnd", u"Tray program"}}));

    // Nothing listed is open: no box.
    setup::close_application_warning(nullptr, list);
    EXPECT_EQ(boxes(), "");
    setup::close_application_warning(nullptr, {});
    EXPECT_EQ(boxes(), "");

    window_program_run tray("K\\tray.exe", "TrayWnd", "ignore");
    window_program_run editor("K\\edit.exe", "EditorWnd", "ignore");
    setup::close_application_warning(nullptr, list);
    // The box shows the names of open programs, not their classes, and BareClass is missing
    // because it has no window. The pattern's two places stay unfilled: this text is used without
    // arguments.
    EXPECT_EQ(boxes(), "box 0x00040030 answer 1 title \nwrn_close_application %? / %?\n\nEditor\nTray program\n\n.\n");
}

TEST_F(close_programs, the_uninstall_list_closes_and_then_ends_every_process_of_a_program)
{
    // Program names of this test process's own: the process list is the host's.
    const std::string tray = window_program_run::own_name("tray"), tool = window_program_run::own_name("tool");
    // The first entry has no argument text and covers each process of that name. The second asks
    // for --wanted, so the helper started with --other has to survive.
    install_ini("[kill_on_uninstall]\r\n" + tray + "\r\n" + tool + "=--wanted\r\n");
    window_program_run polite("K\\" + tray, "TrayWnd", "close");
    window_program_run stubborn("K\\" + tray, "OtherWnd", "ignore");
    window_program_run unwanted("K\\" + tool, "ToolWnd", "close", "--other");
    {
        nt::fake_clock clock;
        run_on_moving_clock(clock, [] { setup::terminate_processes_on_uninstall(); });
    }
    EXPECT_TRUE(polite.wait_end());
    EXPECT_TRUE(stubborn.wait_end());
    EXPECT_FALSE(unwanted.ended());
    // Only the stubborn process is reported as terminated; the polite one ended by itself after
    // the close.
    EXPECT_EQ(trace, "Process " + std::to_string(stubborn.info.process_id) + " terminated.\n");
}

TEST_F(close_programs, create_process_quotes_a_path_with_a_blank_and_runs_in_its_folder)
{
    std::filesystem::create_directories(host("a b"));
    std::filesystem::copy_file(PROCESS_CHILD, host("a b/x.exe"));
    EXPECT_TRUE(setup::create_process(u"C:\\a b\\x.exe", u"cmdline", 60000));
    EXPECT_EQ(trace, "Calling \"C:\\a b\\x.exe\" cmdline\n");
    // The helper writes its command line and the name of its current folder, so the second line
    // shows that it ran in "a b".
    EXPECT_EQ(get("out.txt"), "\"C:\\a b\\x.exe\" cmdline\na b\n");

    // No backslash: no folder is given, and the program inherits setup's.
    std::filesystem::copy_file(PROCESS_CHILD, host("Windows/System32/kvchild.exe"));
    trace.clear();
    EXPECT_TRUE(setup::create_process(u"kvchild.exe", u"cmdline", 60000));
    EXPECT_EQ(trace, "Calling kvchild.exe cmdline\n");
    EXPECT_EQ(get("out.txt"), "kvchild.exe cmdline\n" + std::filesystem::current_path().filename().string() + "\n");

    trace.clear();
    EXPECT_FALSE(setup::create_process(u"C:\\missing\\x.exe", u"", 0));
    // Only the start is compared, because the rest is the system's error text.
    EXPECT_EQ(trace.rfind("Calling C:\\missing\\x.exe\nCreateProcess failed: ", 0), 0u) << trace;
}

TEST_F(close_programs, the_tray_program_starts_directly_without_a_desktop_shell)
{
    setup::settings().daemon = u"tray.exe";
    std::filesystem::create_directories(host("Program Files/K"));
    std::filesystem::copy_file(PROCESS_CHILD, host("Program Files/K/tray.exe"));
    // An old text shows that a successful start clears it.
    std::u16string user_text = u"old";
    EXPECT_TRUE(setup::execute_daemon(u"C:\\Program Files\\K", user_text));
    EXPECT_EQ(user_text, u"");
    // The start through Explorer is tried first and fails here for lack of a desktop; the direct
    // start follows it.
    EXPECT_EQ(trace.rfind("execute_in_explorer error getting shell view for desktop: ", 0), 0u) << trace;
    EXPECT_NE(trace.find("\nCalling \"C:\\Program Files\\K\\tray.exe\"\n"), std::string::npos) << trace;

    trace.clear();
    // This folder ends in a backslash and the one above does not; both must give a path with a
    // single separator.
    EXPECT_FALSE(setup::start_daemon(u"C:\\Program Files\\Gone\\", user_text));
    EXPECT_EQ(trace.rfind("Calling \"C:\\Program Files\\Gone\\tray.exe\"\nCreateProcess failed: ", 0), 0u) << trace;
    EXPECT_EQ(user_text.rfind(u"err_create_process C:\\Program Files\\Gone\\tray.exe / ", 0), 0u);
}

}  // namespace
