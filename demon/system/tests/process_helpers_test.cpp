// process_helpers_test.cpp: programs of the machine root started plainly,
// hidden, waited for and elevated (through the shell when the process is
// not an administrator), environment expansion, the process list, and
// processes asked to close or ended by their program file and command line.
#include "demon/system/process_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "common/dll/tests/fresh_static_bindings.h"
#include "common/trace/string_trace.h"
#include "common/trace/tracer.h"
#include "demon/system/tests/window_program_run.h"
#include "platform/machine/test_root.h"
#include "platform/nt/clock.h"
#include "platform/shell/shell_execute.h"
#include "platform/win32/module/virtual_library.h"
#include "platform/win32/process/process.h"
#include "platform/win32/security/advapi32_library.h"
#include "platform/win32/sync/wait.h"
#include "platform/win32/sync/win_error.h"
#include "platform/win32/sysinfo/system_sources.h"

namespace {

struct process_helpers_fixture : ::testing::Test {
    machine::test_root root;
    // Names are relative to C:\, so "../shell_execute.log" climbs out of the c directory to the
    // root itself.
    std::filesystem::path host(const std::string& name) { return root.path() / "c" / name; }
    void install(const std::string& name)
    {
        // copy_file makes no folders and refuses an existing target, so the folder comes first and
        // a name can be installed once per root.
        std::filesystem::create_directories(host(name).parent_path());
        std::filesystem::copy_file(PROCESS_CHILD, host(name));
    }
    std::string read(const std::string& name)
    {
        // A file that does not exist reads as an empty string, so missing output shows up as a
        // failed comparison.
        std::ifstream in(host(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The ordinary trace while the object lives.
    struct traced {
        // The sink writes into this string through a pointer, so the string is declared first and
        // outlives it.
        std::string text;
        cl::string_trace sink{&text};
        traced() { cl::tracer_add(&cl::msg_tracer, &sink); }
        // The tracer must let go of the sink before the members are destroyed.
        ~traced() { cl::tracer_remove(&cl::msg_tracer, &sink); }
    };
};

TEST_F(process_helpers_fixture, an_administrator_starts_directly_with_the_real_id)
{
    install("bin/child.exe");
    // Without these rights the start below would take the shell's way and give no real id.
    ASSERT_TRUE(demon::is_user_admin());   // the tests run as the superuser
    win::handle process = nullptr;
    uint32_t code = 0, pid = 0;
    // The second of the three flags waits for the end, so the code is the child's own 7.
    ASSERT_TRUE(demon::start_process(u"C:\\bin\\child.exe", u"exit 7", u"", &process, true, true, true, &code, &pid));
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(pid, win::get_process_id(process));
    EXPECT_EQ(code, 7u);
    win::close_handle(process);
    // A start through the shell leaves this log, so its absence shows that the program was started
    // directly.
    EXPECT_FALSE(std::filesystem::exists(root.path() / "shell_execute.log"));

    // Without waiting: the code of a process that still runs.
    code = 0;
    ASSERT_TRUE(demon::start_process(u"C:\\bin\\child.exe", u"wait", u"C:\\bin", &process, false, false, false, &code));
    EXPECT_EQ(code, win::still_active);
    // The child is still waiting and has to be ended here, or it would outlive the test.
    EXPECT_TRUE(win::terminate_process(process, 0));
    win::close_handle(process);
    // Nothing asked for: the handle is closed.
    ASSERT_TRUE(demon::start_process(u"C:\\bin\\child.exe", u"exit 0", u"", nullptr, false, true, false));
}

TEST_F(process_helpers_fixture, without_administrator_rights_elevation_goes_through_the_shell)
{
    install("bin/child.exe");
    // Functions bound by earlier tests could outlast the removal of their library, so the bindings
    // are renewed first.
    dll_test::fresh_static_bindings fresh;
    ASSERT_TRUE(win::remove_virtual_library(win::system_library_path(u"ADVAPI32.DLL")));
    // The destructor puts the library back on every way out, also when an ASSERT returns early;
    // later tests in this program need it.
    struct restore {
        ~restore() { win::add_advapi32_library(); }
    } later;
    ASSERT_FALSE(demon::is_user_admin());
    win::handle process = nullptr;
    uint32_t code = 0, pid = 0;
    ASSERT_TRUE(demon::start_process(u"C:\\bin\\child.exe", u"exit 5", u"C:\\bin", &process, true, true, true, &code, &pid));
    // The shell reports no process id, so the caller gets all bits set even when a handle came
    // back.
    EXPECT_EQ(pid, 0xFFFFFFFFu);
    // The expected id is taken from the handle, or is 0 where the shell gave none.
    EXPECT_EQ(read("../shell_execute.log"),
              "verb runas file C:\\bin\\child.exe parameters exit 5 directory C:\\bin show 0 answer 0 pid " +
                  std::to_string(process ? win::get_process_id(process) : 0) + "\n");
    if (process) {
        EXPECT_EQ(code, 5u);   // the superuser's shell started it for real
        win::close_handle(process);
    }

    // A refusal (as the shell answers for a user's "no") is traced and false.
    traced trace;
    // The number in this file becomes the error of the next shell call.
    std::ofstream(root.path() / "shell_execute_answer") << "1223";
    // The first start left its line here; without the removal the comparison below would meet that
    // one too.
    std::filesystem::remove(root.path() / "shell_execute.log");
    win::shellexecuteinfo_w info;
    info.verb = u"open";
    info.file = u"http://localhost:1487/korvalune/console.htm";
    EXPECT_FALSE(win::shell_execute_ex_w(&info));
    EXPECT_EQ(win::get_last_error(), 1223u);
    EXPECT_EQ(read("../shell_execute.log"),
              "verb open file http://localhost:1487/korvalune/console.htm parameters  directory  show 0 answer 1223\n");
}

TEST_F(process_helpers_fixture, a_failing_start_is_traced_with_its_error)
{
    traced trace;
    EXPECT_FALSE(demon::start_process(u"C:\\nope.exe", u"x", u"C:\\", nullptr, false, false, false));
    // The program appears in quotes although it was passed without them; arguments and directory
    // follow as given.
    EXPECT_EQ(trace.text, "Error 2 starting \"C:\\nope.exe\" x from C:\\\n");
    EXPECT_FALSE(demon::run_process(u"C:\\nope.exe x", u"", true, true));
    EXPECT_EQ(trace.text, "Error 2 starting \"C:\\nope.exe\" x from C:\\\n");   // run_process traces nothing
}

TEST_F(process_helpers_fixture, programs_are_quoted_once)
{
    install("my bin/child.exe");
    // The same path is passed bare and already quoted; both must reach the child with one pair of
    // quotes.
    for (const char16_t* program : {u"C:\\my bin\\child.exe", u"\"C:\\my bin\\child.exe\""}) {
        // Output left by the pass before would otherwise hide a child that wrote nothing.
        std::filesystem::remove(host("out.txt"));
        ASSERT_TRUE(demon::start_process(program, u"cmdline", u"C:\\my bin", nullptr, false, true, false));
        EXPECT_EQ(read("out.txt"), "\"C:\\my bin\\child.exe\" cmdline\nmy bin\n");
    }
    std::filesystem::remove(host("out.txt"));
    ASSERT_TRUE(demon::run_process(u"\"C:\\my bin\\child.exe\" cmdline", u"", true, true));
    const std::string out = read("out.txt");
    // Only the first line is compared, because no directory is given here and the second line
    // depends on it.
    EXPECT_EQ(out.substr(0, out.find('\n')), "\"C:\\my bin\\child.exe\" cmdline");
}

TEST_F(process_helpers_fixture, environment_variables_expand_as_the_system_does)
{
    struct row {
        const char16_t *in, *out;
    };
    // A percent sign that opens no known name stays as it is, and the next one may open a name
    // again. In "100% %SystemRoot%" the blank between the first two signs names nothing, so the
    // first is kept and the second begins SystemRoot.
    const row rows[] = {
        {u"no variables", u"no variables"},
        {u"%UNDEFINED%", u"%UNDEFINED%"},
        {u"%SystemRoot%\\System32\\cmd.exe", u"C:\\Windows\\System32\\cmd.exe"},
        {u"%systemroot%", u"C:\\Windows"},
        {u"100% %SystemRoot%", u"100% C:\\Windows"},
        {u"%%SystemRoot%", u"%C:\\Windows"},
        {u"%ComSpec%", u"C:\\Windows\\System32\\cmd.exe"},
        {u"50%", u"50%"},
        {u"", u""},
    };
    for (const row& r : rows) EXPECT_EQ(demon::expand_env_string(r.in), r.out);
    // The user's name differs between machines, so only the start is fixed; the whole value then
    // serves as the base for the next two.
    const std::u16string user = demon::expand_env_string(u"%USERPROFILE%");
    EXPECT_EQ(user.rfind(u"C:\\Users\\", 0), 0u);
    EXPECT_EQ(demon::expand_env_string(u"%LOCALAPPDATA%"), user + u"\\AppData\\Local");
    EXPECT_EQ(demon::expand_env_string(u"%APPDATA%"), user + u"\\AppData\\Roaming");
}

TEST_F(process_helpers_fixture, the_process_list_holds_this_process_with_its_command_line)
{
    demon::process_list list;
    // The entry put in beforehand must be gone afterwards: a read replaces the list and does not
    // add to it.
    list.push_back({1, 1, u"stale", u""});
    ASSERT_TRUE(list.read());
    const uint32_t self = win::get_current_process_id();
    auto own = std::find_if(list.begin(), list.end(), [&](const demon::process_entry& e) { return e.pid == self; });
    ASSERT_NE(own, list.end());
    EXPECT_EQ(own->command_line, win::get_command_line_w());
    EXPECT_FALSE(own->exe_name.empty());
    // The entry carries the bare file name, without its folder.
    EXPECT_EQ(own->exe_name.find(u'\\'), std::u16string::npos);
    EXPECT_TRUE(std::none_of(list.begin(), list.end(), [](const demon::process_entry& e) { return e.exe_name == u"stale"; }));

    // A child started here shows the command line it was given; once it has ended, nothing.
    install("bin/child.exe");
    win::handle process = nullptr;
    uint32_t pid = 0;
    ASSERT_TRUE(demon::start_process(u"C:\\bin\\child.exe", u"wait", u"", &process, false, false, true, nullptr, &pid));
    EXPECT_EQ(demon::read_process_command_line(pid), u"\"C:\\bin\\child.exe\" wait");
    ASSERT_TRUE(win::terminate_process(process, 1));
    // Termination need not be complete when the call returns; without this wait the command line
    // might still be readable below.
    ASSERT_EQ(win::wait_for_single_object(process, 60000), win::wait_object_0);
    win::close_handle(process);
    EXPECT_EQ(demon::read_process_command_line(pid), u"");
}

TEST_F(process_helpers_fixture, processes_of_a_program_close_by_their_windows_when_the_command_line_matches)
{
    const std::string tray = window_program_run::own_name("tray"), tool = window_program_run::own_name("tool");
    const std::u16string tray_w(tray.begin(), tray.end());
    // One program differs from the wanted ones in its argument and one in its file name. The
    // second match has another folder and window class, which must not matter.
    window_program_run other("K\\" + tray, "TrayClass", "close", "--other");
    window_program_run first("K\\" + tray, "TrayClass", "close", "--wanted");
    window_program_run second("L\\" + tray, "SecondClass", "close", "--wanted");
    window_program_run elsewhere("K\\" + tool, "TrayClass", "close", "--wanted");
    std::u16string upper = tray_w;
    // Capitals check that the file name is matched in any letter case; a is 97 and A is 65, hence
    // the 32.
    for (char16_t& c : upper) c = c >= u'a' && c <= u'z' ? char16_t(c - 32) : c;
    EXPECT_TRUE(demon::close_processes_with_arg(upper, u"--wanted"));
    EXPECT_TRUE(first.wait_end());
    EXPECT_TRUE(second.wait_end());
    EXPECT_FALSE(other.ended()) << "its command line does not hold the text";
    EXPECT_FALSE(elsewhere.ended()) << "another program file";
    // An empty text is held by every command line, so the program spared before is closed now.
    EXPECT_TRUE(demon::close_processes_with_arg(tray_w, u""));
    EXPECT_TRUE(other.wait_end());
    // Finding no such process counts as success.
    EXPECT_TRUE(demon::close_processes_with_arg(u"absent_" + tray_w, u""));
}

TEST_F(process_helpers_fixture, a_process_that_ignores_the_close_fails_the_call_and_is_then_terminated)
{
    const std::string tray = window_program_run::own_name("tray");
    const std::u16string tray_w(tray.begin(), tray.end());
    window_program_run stubborn("K\\" + tray, "TrayClass", "ignore");
    {
        // The fake clock lets the wait for the window run out quickly. Its block ends before
        // wait_end, which waits for a real process.
        nt::fake_clock clock;
        // Starts as true, so the false checked below must come from the call.
        bool result = true;
        run_on_moving_clock(clock, [&] { result = demon::close_processes_with_arg(tray_w, u""); });
        EXPECT_FALSE(result);
    }
    // A failed close leaves the process running; ending it by force is a separate call.
    EXPECT_FALSE(stubborn.ended());
    traced trace;
    demon::terminate_processes_with_arg(tray_w, u"");
    EXPECT_TRUE(stubborn.wait_end());
    EXPECT_EQ(trace.text, "Process " + std::to_string(stubborn.info.process_id) + " terminated.\n");
}

}  // namespace
