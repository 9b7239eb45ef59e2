// process_test.cpp: programs of the machine root started, waited for,
// ended and opened by id; their command lines and 32-bit exit codes.
#include "platform/win32/process/process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/machine/test_root.h"
#include "platform/win32/process/program_path.h"
#include "platform/win32/file/error_map.h"
#include "platform/win32/file/file.h"
#include "platform/win32/file/pipe.h"
#include "platform/win32/sync/event.h"
#include "platform/win32/sync/wait.h"
#include "platform/win32/sync/win_error.h"

namespace {

// Starts real child programs on a test machine root and checks what the parent sees of them. The
// fixture copies the child program into the root under the name a test needs, which must happen
// before a start by that name; run then starts it, waits, reads the exit code and closes both
// handles. The child takes its order from the first word after its name and answers through its
// exit code, C:\out.txt or pipes. Tests that need the process alive, or its standard handles, call
// create_process_w themselves. Waits for a child to end are bounded, so one that hangs fails the
// test instead of stopping the run.
constexpr uint32_t a_minute = 60000;

// The test framework builds a new fixture for each test, so a program installed by one test has to
// be installed again by the next.
struct process_fixture : ::testing::Test {
    machine::test_root root;
    // Drive C is the folder c of the root: k/child.exe here is C:\k\child.exe to the child and to
    // the win calls.
    std::filesystem::path host(const std::string& name) { return root.path() / "c" / name; }
    void install(const std::string& name)
    {
        std::filesystem::create_directories(host(name).parent_path());
        // copy_file throws when the target exists, so a test can install each name only once; the
        // folder has to be made first.
        std::filesystem::copy_file(PROCESS_CHILD, host(name));
    }
    // Starts, waits for the end, and gives the exit code.
    uint32_t run(const std::u16string& line, const char16_t* directory = nullptr)
    {
        win::process_information info;
        EXPECT_TRUE(win::create_process_w(nullptr, line.c_str(), nullptr, nullptr, false, win::create_no_window,
                                          nullptr, directory, nullptr, &info));
        // A failed start gives a value that no test expects as an exit code, so the caller's
        // comparison fails too, and no null handle is waited on.
        if (!info.process) return 0xDEAD;
        // The wait has to come before the code is read, since a process that still runs reports
        // still_active.
        EXPECT_EQ(win::wait_for_single_object(info.process, a_minute), win::wait_object_0);
        uint32_t code = 0;
        EXPECT_TRUE(win::get_exit_code_process(info.process, &code));
        // The thread handle must have ended along with the process: a timeout of 0 does not give
        // it any more time.
        EXPECT_EQ(win::wait_for_single_object(info.thread, 0), win::wait_object_0);
        win::close_handle(info.thread);
        win::close_handle(info.process);
        return code;
    }
};

TEST_F(process_fixture, the_command_line_reaches_the_child_whole)
{
    install("Program Files/K/child.exe");
    std::filesystem::create_directories(host("work dir"));
    // The double blank and the inner quotes show whether the text travels unchanged: splitting it
    // and joining the words again would leave one blank and drop the quotes around a b.
    const std::u16string line = u"\"C:\\Program Files\\K\\child.exe\" cmdline  x \"a b\" -d:\"C:\\q r\"";
    EXPECT_EQ(run(line, u"C:\\work dir"), 0u);
    std::ifstream in(host("out.txt"));
    std::string text(std::istreambuf_iterator<char>(in), {});
    // The child writes its command line, a line break and the last part of its current folder, so
    // this one text checks the line and the folder together.
    EXPECT_EQ(text, "\"C:\\Program Files\\K\\child.exe\" cmdline  x \"a b\" -d:\"C:\\q r\"\nwork dir\n");

    // The program named apart from the command line; a bare name from the system folder.
    install("Windows/System32/child.exe");
    win::process_information info;
    // The application name alone picks the program. The first word of the line, anything, only
    // fills the place of the program name, so the child finds return and 4 as its arguments.
    ASSERT_TRUE(win::create_process_w(u"C:\\Program Files\\K\\child.exe", u"anything return 4", nullptr, nullptr,
                                      false, 0, nullptr, nullptr, nullptr, &info));
    win::wait_for_single_object(info.process, a_minute);
    uint32_t code = 0;
    win::get_exit_code_process(info.process, &code);
    EXPECT_EQ(code, 4u);
    win::close_handle(info.process);
    win::close_handle(info.thread);
    // The name has neither folder nor extension, so the start depends on both the system folder
    // and the added .exe.
    EXPECT_EQ(run(u"child exit 5"), 5u);
}

// A program whose file was removed while it runs still names the file it
// was started from, without the host's mark of a deleted file.
TEST_F(process_fixture, a_program_whose_file_went_still_names_it)
{
    install("Temp/DEL1A2B.EXE");
    // The child gives 20 when it cannot remove its own file, so 0 means that it asked for its name
    // after the removal.
    EXPECT_EQ(run(u"C:\\Temp\\DEL1A2B.EXE ownname"), 0u);
    EXPECT_FALSE(std::filesystem::exists(host("Temp/DEL1A2B.EXE")));
    std::ifstream in(host("out.txt"));
    // On the host the link to a removed program file ends in a mark such as " (deleted)"; the
    // comparison is exact, so any such rest would show.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "C:\\Temp\\DEL1A2B.EXE");
}

// Everything a pipe's read end gives until every write end is closed.
std::string read_to_end(win::handle read_end)
{
    std::string all;
    char buffer[64];
    uint32_t got = 0;
    while (win::read_file(read_end, buffer, sizeof buffer, &got, nullptr)) all.append(buffer, got);
    // The loop stops at any failing read; only a broken pipe means that all the output was taken,
    // so another error must not pass as the end.
    EXPECT_EQ(win::get_last_error(), win::error_broken_pipe);
    return all;
}

TEST_F(process_fixture, standard_handles_are_pipe_ends_the_child_was_given)
{
    install("Windows/System32/child.exe");
    // The last field, 1, makes both ends of each new pipe inheritable; the rows then take the flag
    // away where it is not wanted.
    const win::security_attributes_record inherit{sizeof(win::security_attributes_record), nullptr, 1};
    struct row {
        bool inherit_handles, input_inheritable;
        const char* expected;
    } rows[] = {
        {true, true, "got [hello]\nto error\n"},
        // An end that may not be inherited: the child reads nothing.
        {true, false, "got []\nto error\n"},
        // Handles not inherited at all: the child's output goes nowhere.
        {false, true, ""},
    };
    for (const row& r : rows) {
        win::handle in_read = nullptr, in_write = nullptr, out_read = nullptr, out_write = nullptr;
        ASSERT_TRUE(win::create_pipe(&in_read, &in_write, &inherit, 0));
        ASSERT_TRUE(win::create_pipe(&out_read, &out_write, &inherit, 0));
        // The parent's own ends are not to be inherited: a child that held a copy of in_write
        // would keep its own input from ever ending.
        ASSERT_TRUE(win::set_handle_information(in_write, win::handle_flag_inherit, 0));
        ASSERT_TRUE(win::set_handle_information(out_read, win::handle_flag_inherit, 0));
        if (!r.input_inheritable) ASSERT_TRUE(win::set_handle_information(in_read, win::handle_flag_inherit, 0));
        // The value -1 is the pseudo handle of the calling process, used here as both source and
        // target of the duplication.
        const win::handle self = reinterpret_cast<win::handle>(intptr_t(-1));
        win::handle err_write = nullptr;
        // Standard error gets its own inheritable handle on the output pipe, so both texts arrive
        // in one stream in the order the child writes them.
        ASSERT_TRUE(win::duplicate_handle(self, out_write, self, &err_write, 0, true, win::duplicate_same_access));
        win::startupinfo_w startup;
        startup.flags = win::startf_usestdhandles;
        startup.std_input = in_read;
        startup.std_output = out_write;
        startup.std_error = err_write;
        win::process_information info;
        ASSERT_TRUE(win::create_process_w(nullptr, u"child talk", nullptr, nullptr, r.inherit_handles,
                                          win::create_no_window, nullptr, nullptr, &startup, &info));
        // The parent must drop its copies of the child's ends before it reads: with a write end
        // still open here, read_to_end would never see the broken pipe.
        for (win::handle h : {in_read, out_write, err_write}) win::close_handle(h);
        uint32_t written = 0;
        // The result is not checked, because in the rows where the child does not get in_read
        // there may be no reader left and the write can fail.
        win::write_file(in_write, "hello\n", 6, &written, nullptr);
        win::close_handle(in_write);
        // Reading to the end comes before the wait, so a child cannot be stuck on a full pipe
        // while the parent waits for it to end.
        EXPECT_EQ(read_to_end(out_read), r.expected) << r.inherit_handles << r.input_inheritable;
        win::close_handle(out_read);
        EXPECT_EQ(win::wait_for_single_object(info.process, a_minute), win::wait_object_0);
        win::close_handle(info.process);
        win::close_handle(info.thread);
    }
}

// The network shell is part of every machine: a root without netsh.exe
// still answers its command on the standard output the caller gave, and
// ends with its code.
TEST_F(process_fixture, the_machines_network_shell_answers_where_the_root_holds_no_file_of_it)
{
    const win::security_attributes_record inherit{sizeof(win::security_attributes_record), nullptr, 1};
    struct row {
        const char16_t* line;
        const char* output_part;
        uint32_t code;
    };
    // The rows cover a bare name, a full path in capitals, and a command the shell does not know,
    // which must still answer on standard output but end with 1.
    const row rows[] = {
        {u"netsh int tcp show global", "Receive Window Auto-Tuning Level    : normal\r\n", 0},
        {u"C:\\Windows\\System32\\NETSH.EXE int tcp show global", "TCP Global Parameters\r\n", 0},
        {u"netsh wlan show drivers", "The following command was not found: wlan show drivers.\r\n", 1},
    };
    for (const row& r : rows) {
        win::handle out_read = nullptr, out_write = nullptr;
        ASSERT_TRUE(win::create_pipe(&out_read, &out_write, &inherit, 0));
        ASSERT_TRUE(win::set_handle_information(out_read, win::handle_flag_inherit, 0));
        win::startupinfo_w startup;
        startup.flags = win::startf_usestdhandles;
        // Only the output is given; input and error stay null although startf_usestdhandles is
        // set.
        startup.std_output = out_write;
        win::process_information info;
        std::u16string line = r.line;
        ASSERT_TRUE(win::create_process_w(nullptr, line.data(), nullptr, nullptr, true, win::create_no_window, nullptr,
                                          nullptr, &startup, &info));
        win::close_handle(out_write);
        const std::string output = read_to_end(out_read);
        win::close_handle(out_read);
        EXPECT_NE(output.find(r.output_part), std::string::npos) << std::string(line.begin(), line.end()) << ": " << output;
        EXPECT_EQ(win::wait_for_single_object(info.process, a_minute), win::wait_object_0);
        // No row expects 77, so a call that left the code unwritten would show in the comparison.
        uint32_t code = 77;
        EXPECT_TRUE(win::get_exit_code_process(info.process, &code));
        EXPECT_EQ(code, r.code) << std::string(output);
        win::close_handle(info.process);
        win::close_handle(info.thread);
    }
    // The answers must not have come from a file put into the root on the way.
    EXPECT_FALSE(std::filesystem::exists(host("Windows/System32/netsh.exe")));
}

TEST(pipes, a_write_without_a_reader_fails_and_the_process_goes_on)
{
    win::handle read_end = nullptr, write_end = nullptr;
    ASSERT_TRUE(win::create_pipe(&read_end, &write_end, nullptr, 0));
    win::close_handle(read_end);
    // Starting from 7 shows that the failing write itself sets the count to 0.
    uint32_t written = 7;
    // On a POSIX host such a write raises SIGPIPE, which by default ends the process; that the
    // next line is reached at all is part of the test.
    EXPECT_FALSE(win::write_file(write_end, "x", 1, &written, nullptr));
    EXPECT_EQ(win::get_last_error(), win::error_broken_pipe);
    EXPECT_EQ(written, 0u);
    win::close_handle(write_end);
    EXPECT_FALSE(win::create_pipe(nullptr, &write_end, nullptr, 0));
    // A handle that is no pipe end gives -1, which is no valid host descriptor.
    EXPECT_EQ(win::pipe_descriptor(nullptr), -1);
}

TEST_F(process_fixture, exit_codes_keep_their_32_bits)
{
    install("k/child.exe");
    struct row {
        std::u16string line;
        uint32_t code;
    };
    // The host's exit status holds 8 bits: 0x12345 would come back as 0x45 and 0xFFFFFFFF as 0xFF,
    // so these rows fail if the code travels only that way. An abort is reported as 3, and 99 is
    // what the child returns for a word it does not know.
    const row rows[] = {
        {u"C:\\k\\child.exe exit 0xFFFFFFFF", 0xFFFFFFFFu}, {u"C:\\k\\child.exe exit 0x12345", 0x12345u},
        {u"C:\\k\\child.exe return 7", 7u},                  {u"C:\\k\\child.exe crash", 3u},
        {u"C:\\k\\child.exe unknown", 99u},
        // The code given to the exit does not stand when the exit then faults.
        {u"C:\\k\\child.exe exitfault 5", 0xC0000005u},
    };
    for (const row& r : rows) {
        std::string name(r.line.begin(), r.line.end());
        EXPECT_EQ(run(r.line), r.code) << name;
    }
}

TEST_F(process_fixture, starts_that_cannot_happen_fail_with_the_reason)
{
    install("k/child.exe");
    win::process_information info;
    struct row {
        const char16_t* line;
        const char16_t* directory;
        uint32_t error;
    };
    // Each row has one cause: the third names a program that exists, so only its folder can be at
    // fault, and the last climbs above the drive and must be reported like any missing file.
    const row rows[] = {
        {u"C:\\k\\missing.exe x", nullptr, win::error_file_not_found},
        {u"", nullptr, win::error_invalid_parameter},
        {u"C:\\k\\child.exe return 0", u"C:\\no such dir", win::error_directory},
        {u"C:\\..\\..\\child.exe", nullptr, win::error_file_not_found},
    };
    for (const row& r : rows) {
        EXPECT_FALSE(win::create_process_w(nullptr, r.line, nullptr, nullptr, false, 0, nullptr, r.directory, nullptr,
                                           &info));
        EXPECT_EQ(win::get_last_error(), r.error);
    }
}

// The command interpreter that no root holds: headless, its start is
// recorded and a process that ends at once stands for it; one the root
// holds runs as it is.
TEST_F(process_fixture, the_command_interpreter_is_recorded_headless)
{
    // The pointer is tested first because building a string from a null pointer is undefined.
    if (const char* gui = std::getenv("KORVALUNE_GUI"); gui && std::string(gui) == "x11")
        GTEST_SKIP() << "the desktop's terminal would open";
    std::filesystem::create_directories(host("work"));
    // Nothing has been installed in this root yet, so no file can answer for either spelling of
    // the interpreter; the process standing for it ends with 0.
    EXPECT_EQ(run(u"\"C:\\Windows\\System32\\CMD.exe\" /k dir", u"C:\\work"), 0u);
    EXPECT_EQ(run(u"cmd"), 0u);
    std::ifstream log(root.path() / "terminal.log");
    const std::string text((std::istreambuf_iterator<char>(log)), {});
    // A record is the command line as given, the word directory and the folder; without a folder
    // the line ends in the blank after that word.
    EXPECT_EQ(text, "\"C:\\Windows\\System32\\CMD.exe\" /k dir directory C:\\work\ncmd directory \n");
    win::process_information info;
    // The folder is checked even when no program file would run.
    EXPECT_FALSE(win::create_process_w(nullptr, u"cmd.exe", nullptr, nullptr, false, 0, nullptr, u"C:\\no such dir",
                                       nullptr, &info));
    EXPECT_EQ(win::get_last_error(), win::error_directory);

    install("Windows/System32/cmd.exe");
    EXPECT_EQ(run(u"C:\\Windows\\System32\\cmd.exe return 7"), 7u);
    std::ifstream again(root.path() / "terminal.log");
    // The first text was read before the failed start and before this run, so equality shows that
    // neither of them added a record.
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), text);
}

TEST_F(process_fixture, a_running_process_is_ended_and_opened_by_id)
{
    install("k/child.exe");
    win::process_information info;
    // The wait child blocks until it is ended, so the checks for a running process below do not
    // race with its end.
    ASSERT_TRUE(win::create_process_w(nullptr, u"C:\\k\\child.exe wait", nullptr, nullptr, false, 0, nullptr, nullptr,
                                      nullptr, &info));
    uint32_t code = 0;
    EXPECT_TRUE(win::get_exit_code_process(info.process, &code));
    EXPECT_EQ(code, win::still_active);
    EXPECT_EQ(win::wait_for_single_object(info.process, 0), win::wait_timeout);
    EXPECT_EQ(win::get_process_id(info.process), info.process_id);

    win::handle opened = win::open_process(win::synchronize | win::process_terminate, false, info.process_id);
    ASSERT_NE(opened, nullptr);
    win::handle event = win::create_event(nullptr, true, false, nullptr);
    // The order matters: a wait for any of the two reports the index, 0 for the event and 1 for
    // the process.
    const win::handle both[] = {event, opened};
    win::set_event(event);
    EXPECT_EQ(win::wait_for_multiple_objects(2, both, false, a_minute), win::wait_object_0);
    // The event was made with manual reset and would stay set, so the next wait would report index
    // 0 again instead of the process.
    win::reset_event(event);

    EXPECT_TRUE(win::terminate_process(opened, 1234));
    EXPECT_EQ(win::wait_for_multiple_objects(2, both, false, a_minute), win::wait_object_0 + 1);
    EXPECT_EQ(win::wait_for_single_object(info.process, a_minute), win::wait_object_0);
    EXPECT_TRUE(win::get_exit_code_process(info.process, &code));
    EXPECT_NE(code, win::still_active);   // killed: the code it was ended with is the opener's
    // A process that has ended cannot be ended again.
    EXPECT_FALSE(win::terminate_process(info.process, 1));
    EXPECT_EQ(win::get_last_error(), win::error_access_denied);
    for (win::handle h : {opened, event, info.process, info.thread}) win::close_handle(h);

    // The second round ends the child through the creator's own handle, which does report the
    // given code, whole in its 32 bits. The old handles are closed by now, as info is overwritten
    // here.
    ASSERT_TRUE(win::create_process_w(nullptr, u"C:\\k\\child.exe wait", nullptr, nullptr, false, 0, nullptr, nullptr,
                                      nullptr, &info));
    EXPECT_TRUE(win::terminate_process(info.process, 0xC0000001));
    EXPECT_EQ(win::wait_for_single_object(info.process, a_minute), win::wait_object_0);
    EXPECT_TRUE(win::get_exit_code_process(info.process, &code));
    EXPECT_EQ(code, 0xC0000001u);
    const uint32_t gone = info.process_id;
    win::close_handle(info.process);
    win::close_handle(info.thread);
    EXPECT_EQ(win::open_process(win::synchronize, false, gone), nullptr);   // reaped: no such process
    EXPECT_EQ(win::get_last_error(), win::error_invalid_parameter);
}

TEST_F(process_fixture, a_running_program_file_can_be_renamed_but_not_written_or_deleted)
{
    install("k/child.exe");
    win::process_information info;
    ASSERT_TRUE(win::create_process_w(nullptr, u"C:\\k\\child.exe wait", nullptr, nullptr, false, 0, nullptr, nullptr,
                                      nullptr, &info));
    // Sharing plays no part in this refusal: the parent holds no handle on the file, and the error
    // is access denied because the program runs from it.
    EXPECT_EQ(win::create_file_w(u"C:\\k\\child.exe", win::generic_write, win::file_share_read, nullptr,
                                 win::open_existing, 0, nullptr),
              win::invalid_handle_value);
    EXPECT_EQ(win::get_last_error(), win::error_access_denied);
    EXPECT_FALSE(win::delete_file_w(u"C:\\k\\child.exe"));
    EXPECT_EQ(win::get_last_error(), win::error_access_denied);
    win::handle readable = win::create_file_w(u"C:\\k\\child.exe", win::generic_read, win::file_share_read, nullptr,
                                              win::open_existing, 0, nullptr);
    EXPECT_NE(readable, win::invalid_handle_value);
    win::close_handle(readable);
    EXPECT_TRUE(win::move_file_w(u"C:\\k\\child.exe", u"C:\\k\\old_child.exe"));
    // The protection follows the file and not its name, so the rename does not open a way to
    // delete it.
    EXPECT_FALSE(win::delete_file_w(u"C:\\k\\old_child.exe"));   // still the image it runs from
    win::terminate_process(info.process, 0);
    // terminate_process alone is not enough: the deletion below relies on the process having
    // really ended.
    win::wait_for_single_object(info.process, a_minute);
    win::close_handle(info.process);
    win::close_handle(info.thread);
    EXPECT_TRUE(win::delete_file_w(u"C:\\k\\old_child.exe"));
}

TEST_F(process_fixture, a_named_event_is_set_from_another_process)
{
    install("k/child.exe");
    EXPECT_EQ(win::open_event(win::event_modify_state, false, u"TUMO_SELF_DELETE_EVENT"), nullptr);
    EXPECT_EQ(win::get_last_error(), win::error_file_not_found);
    // The child returns 10 when it cannot open the event, 11 when it cannot set it and 0 when both
    // worked.
    EXPECT_EQ(run(u"C:\\k\\child.exe setevent TUMO_SELF_DELETE_EVENT"), 10u);   // none yet

    // The two false arguments ask for automatic reset and a start in the unset state; the waits
    // below depend on both.
    win::handle event = win::create_event(nullptr, false, false, u"TUMO_SELF_DELETE_EVENT");
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(win::wait_for_single_object(event, 0), win::wait_timeout);
    EXPECT_EQ(run(u"C:\\k\\child.exe setevent TUMO_SELF_DELETE_EVENT"), 0u);
    // The child that set the event has ended by now, so the state has to outlive the process that
    // changed it.
    EXPECT_EQ(win::wait_for_single_object(event, a_minute), win::wait_object_0);
    EXPECT_EQ(win::wait_for_single_object(event, 0), win::wait_timeout);   // automatic reset
    // Creating an event under a name in use still gives a handle; the child returns the last
    // error, which is how it tells an opened event from a new one.
    EXPECT_EQ(run(u"C:\\k\\child.exe createevent TUMO_SELF_DELETE_EVENT"), win::error_already_exists);
    win::close_handle(event);
    // The earlier children's handles went with their processes, so closing the parent's handle
    // freed the name; the child now makes a new event and its last error is 0.
    EXPECT_EQ(run(u"C:\\k\\child.exe createevent TUMO_SELF_DELETE_EVENT"), 0u);   // gone with its last handle
}

TEST_F(process_fixture, a_program_not_started_here_joins_its_words)
{
    // The host started this test program, not create_process_w, so the line is built from the
    // host's words. Only the file name is looked for, because the folder depends on where the
    // program was built.
    const std::u16string line = win::get_command_line_w();
    EXPECT_NE(line.find(u"platform_win32_process_tests"), std::u16string::npos);
}

// The words as the platform's run-time gives them to main.
TEST(command_line_words, quotes_and_backslashes_follow_the_runtime_rules)
{
    struct row {
        const char16_t* line;
        std::vector<std::u16string> words;
    };
    const row rows[] = {
        {u"a b  c", {u"a", u"b", u"c"}},
        {u"\"C:\\my dir\\x.exe\" -d1", {u"C:\\my dir\\x.exe", u"-d1"}},
        {u"x \"a b\"c", {u"x", u"a bc"}},
        {u"x a\\\\b", {u"x", u"a\\\\b"}},            // backslashes without a quote stay
        {u"x a\\\"b", {u"x", u"a\"b"}},              // an odd one makes the quote literal
        {u"x \"a\\\\\" b", {u"x", u"a\\", u"b"}},    // a pair before a quote gives one
        {u"x \"a \"\" b\"", {u"x", u"a \" b"}},      // "" inside quotes
        {u"x \"\"", {u"x", u""}},
        {u"C:\\dir\\ x", {u"C:\\dir\\", u"x"}},      // the program keeps its backslashes
    };
    // The message shows the first three characters of the line, so a row shorter than two
    // characters would be read past its end.
    for (const row& r : rows) EXPECT_EQ(win::split_command_line(r.line), r.words) << std::string(r.line, r.line + 3);
}

}  // namespace
