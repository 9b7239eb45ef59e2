// browser_test.cpp: the default browser read from the registry, the table
// of recognised browsers, the scheduled task that starts it (its quoted
// path, its folders and their removal), the shell's "open" when there is
// no browser or no task.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/registry/winreg_key.h"
#include "common/trace/string_trace.h"
#include "common/trace/tracer.h"
#include "demon/browser/browser.h"
#include "platform/com/task_scheduler.h"
#include "platform/machine/test_root.h"

namespace {

// Runs the browser code against a test root and checks what it leaves behind: registry lookups,
// registered tasks, folders, the shell's log and the trace. The fixture writes the user's http
// choice, and its readers fetch the stored task, a folder's presence or the logged shell calls.
// Its members depend on their order: the trace text must exist before the sink that points to it.
// The table test needs none of this, as it calls pure text functions.
struct browser : ::testing::Test {
    machine::test_root root;
    std::string trace;
    cl::string_trace sink{&trace};
    browser() { cl::tracer_add(&cl::msg_tracer, &sink); }
    // The destructor body runs before the members are destroyed, so the tracer lets go of the sink
    // while sink and text still exist.
    ~browser() override { cl::tracer_remove(&cl::msg_tracer, &sink); }

    // Writes both halves of the lookup: the Progid under the user's choice, then that class's open
    // command. ASSERT_TRUE leaves just this helper on failure; the calling test goes on.
    void set_default_browser(std::u16string_view command)
    {
        ASSERT_TRUE(cl::winreg_write_string(
            win::hkey_current_user, u"Software\\Microsoft\\Windows\\Shell\\Associations\\UrlAssociations\\http\\UserChoice",
            u"Progid", u"TestURL"));
        ASSERT_TRUE(cl::winreg_write_string(win::hkey_classes_root, u"TestURL\\shell\\open\\command", u"", command));
    }
    std::string shell_log()
    {
        // Binary mode keeps the line ends as written. When no log file exists the result is an
        // empty string, which is how a test sees that the shell was not asked.
        std::ifstream in(root.path() / "shell_execute.log", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The task's definition; false when it is not registered.
    bool browser_task(com::task_definition& d)
    {
        // Sets up COM for itself, so a test can call it outside or inside its own initialised
        // stretch; nested calls are counted.
        com::co_initialize_ex(nullptr, com::coinit_apartmentthreaded);
        com::task_service service;
        com::task_folder folder;
        const bool found = com::succeeded(service.connect()) &&
                           com::succeeded(service.get_folder(u"\\Tumo\\Registration Tasks", folder)) &&
                           com::succeeded(folder.get_task(demon::browser_task_name, d));
        com::co_uninitialize();
        return found;
    }
    // The path is absolute from the scheduler's root, with a leading backslash, unlike the folder
    // names given to the register and delete functions.
    bool folder_exists(std::u16string_view path)
    {
        com::co_initialize_ex(nullptr, com::coinit_apartmentthreaded);
        com::task_service service;
        com::task_folder folder;
        const bool found = com::succeeded(service.connect()) && com::succeeded(service.get_folder(path, folder));
        com::co_uninitialize();
        return found;
    }
};

// Each row goes through both steps, command to path and path to launch. The odd rows fix the
// edges: a directory named like a browser wins by table order, a missing second quote keeps the
// whole text, and a leading blank gives an empty path.
TEST(browser_table, commands_and_paths_give_the_program_kind_and_arguments)
{
    struct row {
        std::u16string command, path;
        bool new_window;
        int kind;
        std::u16string process, arguments;
    } rows[] = {
        {u"\"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe\" --single-argument %1",
         u"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe", false, 3, u"chrome.exe", u" \"http://h/\""},
        {u"C:\\b\\chrome.exe --flag %1", u"C:\\b\\chrome.exe", true, 3, u"chrome.exe", u"--new-window \"http://h/\""},
        {u"C:\\b\\firefox.exe\\chrome.exe", u"C:\\b\\firefox.exe\\chrome.exe", false, 1, u"firefox.exe",
         u"-osint -url \"http://h/\""},
        {u"C:\\b\\firefox.exe -osint -url \"%1\"", u"C:\\b\\firefox.exe", true, 1, u"firefox.exe",
         u"-osint -new-window \"http://h/\""},
        {u"C:\\ie\\iexplore.exe", u"C:\\ie\\iexplore.exe", true, 2, u"iexplore.exe", u"-new \"http://h/\""},
        {u"C:\\ie\\iexplore.exe %1", u"C:\\ie\\iexplore.exe", false, 2, u"iexplore.exe", u" \"http://h/\""},
        {u"C:\\w\\LaunchWinApp.exe %1", u"C:\\w\\LaunchWinApp.exe", true, 4, u"microsoftedgecp.exe", u" \"http://h/\""},
        {u"\"C:\\x\\other.exe", u"\"C:\\x\\other.exe", false, 0, u"", u" \"http://h/\""},
        {u" C:\\x\\other.exe", u"", false, 0, u"", u" \"http://h/\""},
    };
    for (const row& r : rows) {
        const std::u16string path = demon::browser_path_of_command(r.command);
        EXPECT_EQ(path, r.path);
        std::u16string lower = path;
        // classify_browser compares the path as given, so it is lowered here as open_browser does;
        // without this the mixed-case LaunchWinApp.exe row would come out as kind 0.
        for (char16_t& c : lower) c = c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c;
        const demon::browser_launch l = demon::classify_browser(lower, u"http://h/", r.new_window);
        // The path is narrowed character by character for the failure message, which works because
        // the rows are plain ASCII.
        EXPECT_EQ(l.kind, r.kind) << std::string(r.path.begin(), r.path.end());
        EXPECT_EQ(l.process_name, r.process);
        EXPECT_EQ(l.arguments, r.arguments);
    }
}

TEST_F(browser, the_default_browser_comes_from_the_user_choice_and_its_command)
{
    // Nothing has been written yet, so the lookup already ends at the user's choice.
    EXPECT_EQ(demon::default_browser_command(), u"");
    set_default_browser(u"\"C:\\Program Files\\B\\chrome.exe\" -- \"%1\"");
    EXPECT_EQ(demon::default_browser_command(), u"C:\\Program Files\\B\\chrome.exe");
    // The Progid is still there, but its command is now empty, so the second lookup ends the
    // search.
    set_default_browser(u"");
    EXPECT_EQ(demon::default_browser_command(), u"");
}

TEST_F(browser, without_a_default_browser_the_shell_opens_the_address)
{
    EXPECT_TRUE(demon::open_browser(u"http://h/a?b=1"));
    EXPECT_NE(trace.find("open url \"http://h/a?b=1\"\n"), std::string::npos) << trace;
    // Comparing the whole log also proves that the shell was asked exactly once.
    EXPECT_EQ(shell_log(), "verb open file http://h/a?b=1 parameters  directory  show 1 answer 0\n");
    com::task_definition d;
    // The empty path returns before any registration, so no task may exist.
    EXPECT_FALSE(browser_task(d));
}

TEST_F(browser, a_shell_without_an_association_makes_open_browser_false)
{
    // The temporary stream is closed at the end of the statement, so the number is in the file
    // before open_browser runs. A nonzero answer stands for the shell's failure.
    std::ofstream(root.path() / "shell_execute_answer") << 1155;
    EXPECT_FALSE(demon::open_browser(u"http://h/"));
    std::ofstream(root.path() / "shell_execute_answer") << 0;
    EXPECT_TRUE(demon::open_browser(u"http://h/"));
}

TEST_F(browser, the_task_holds_the_path_quoted_when_it_has_a_blank)
{
    // A path with a blank gains quotes, one already quoted is not quoted twice, and one without
    // blanks stays bare.
    for (const auto& [given, stored] : {std::pair<std::u16string, std::u16string>{u"C:\\Program Files\\b\\x.exe",
                                                                                  u"\"C:\\Program Files\\b\\x.exe\""},
                                        {u"\"C:\\Program Files\\b\\x.exe\"", u"\"C:\\Program Files\\b\\x.exe\""},
                                        {u"C:\\b\\x.exe", u"C:\\b\\x.exe"}}) {
        // register_browser_task expects COM to be ready, so each round sets it up and closes it.
        com::co_initialize_ex(nullptr, com::coinit_apartmentthreaded);
        ASSERT_TRUE(demon::register_browser_task(demon::browser_task_name, demon::browser_task_folder,
                                                 demon::browser_task_author, demon::browser_task_description, given,
                                                 u" \"http://h/\""));
        com::co_uninitialize();
        com::task_definition d;
        // Every round registers under the same name, so what is read back is the definition that
        // replaced the previous round's.
        ASSERT_TRUE(browser_task(d));
        ASSERT_EQ(d.actions.size(), 1u);
        EXPECT_EQ(d.actions[0].path, stored);
        EXPECT_EQ(d.actions[0].arguments, u" \"http://h/\"");
        EXPECT_EQ(d.description, u"Opens a browser window when the task is registered.");
        EXPECT_EQ(d.logon_type, com::task_logon_interactive_token);
        // Comparing the whole list shows that registration is the sole trigger.
        EXPECT_EQ(d.triggers, std::vector<int32_t>{com::task_trigger_registration});
        EXPECT_TRUE(d.start_when_available);
        EXPECT_EQ(d.multiple_instances, com::task_instances_parallel);
        EXPECT_FALSE(d.disallow_start_if_on_batteries);
        EXPECT_FALSE(d.stop_if_going_on_batteries);
    }
}

TEST_F(browser, deleting_the_task_removes_only_empty_folders)
{
    com::co_initialize_ex(nullptr, com::coinit_apartmentthreaded);
    auto add = [](std::u16string_view name, std::u16string_view folder) {
        return demon::register_browser_task(name, folder, u"a", u"d", u"C:\\b\\x.exe", u" \"u\"");
    };
    ASSERT_TRUE(add(demon::browser_task_name, demon::browser_task_folder));
    // A second task in the parent folder keeps that folder from being empty.
    ASSERT_TRUE(add(u"Other", u"Tumo"));
    // The inner folder goes, then the parent reports that it is not empty; that ends the clean-up
    // but still counts as success.
    EXPECT_TRUE(demon::delete_browser_task(demon::browser_task_name, demon::browser_task_folder));
    EXPECT_FALSE(folder_exists(u"\\Tumo\\Registration Tasks"));
    EXPECT_TRUE(folder_exists(u"\\Tumo"));

    // Task already gone: the empty folders still go.
    ASSERT_TRUE(demon::delete_browser_task(u"Other", u"Tumo"));
    // Both folder levels were removed just before, so this registration must create them again.
    ASSERT_TRUE(add(demon::browser_task_name, demon::browser_task_folder));
    ASSERT_TRUE(demon::delete_browser_task(demon::browser_task_name, demon::browser_task_folder));
    ASSERT_TRUE(add(demon::browser_task_name, demon::browser_task_folder));
    com::task_service service;
    com::task_folder top, f;
    ASSERT_EQ(service.connect(), com::s_ok);
    ASSERT_EQ(service.get_folder(u"\\Tumo\\Registration Tasks", f), com::s_ok);
    // Deletes the task directly through the scheduler, which leaves both folders in place and
    // empty for the next call.
    ASSERT_EQ(f.delete_task(demon::browser_task_name), com::s_ok);
    EXPECT_TRUE(demon::delete_browser_task(demon::browser_task_name, demon::browser_task_folder));
    EXPECT_FALSE(folder_exists(u"\\Tumo"));
    // Now the folder itself is missing. Opening it fails before the task is looked for, so the
    // answer is false, unlike the case above.
    EXPECT_FALSE(demon::delete_browser_task(demon::browser_task_name, demon::browser_task_folder));
    com::co_uninitialize();
}

// The task's program does not start here, so no browser process appears:
// an unknown browser is not waited for, a known one is waited for until
// the time is up; either way the task stays registered and the shell is
// not asked.
TEST_F(browser, the_task_starts_the_browser_and_stays_without_a_new_window)
{
    // The expected paths are lower case because open_browser registers the lowered path; quotes
    // appear just for the one with a blank.
    struct row {
        std::u16string command;
        bool new_window;
        std::u16string path, arguments;
    } rows[] = {
        {u"\"C:\\Program Files\\Other\\Browse.EXE\" %1", false, u"\"c:\\program files\\other\\browse.exe\"",
         u" \"http://h/x\""},
        {u"\"C:\\Missing\\Chrome.exe\" -- %1", true, u"c:\\missing\\chrome.exe", u"--new-window \"http://h/x\""},
    };
    for (const row& r : rows) {
        set_default_browser(r.command);
        // The first row is kind 0 and returns without waiting. The second is known, but its
        // process never appears, so the first wait runs to its 5000 ms limit and the result is
        // still true.
        EXPECT_TRUE(demon::open_browser(u"http://h/x", r.new_window));
        com::task_definition d;
        ASSERT_TRUE(browser_task(d));
        EXPECT_EQ(d.actions[0].path, r.path);
        EXPECT_EQ(d.actions[0].arguments, r.arguments);
    }
    // Checked after the loop, so it covers both rows.
    EXPECT_EQ(shell_log(), "");
}

}  // namespace
