// task_scheduler_test.cpp: folders and tasks of the task scheduler's
// service in a test machine root: creation, the results of existing,
// missing and non-empty ones, a definition read back, and the program
// action a registration trigger starts.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/com/task_scheduler.h"
#include "platform/machine/test_root.h"

namespace {

// The root comes first among the members, so the test machine is there before the service is built
// and connected.
struct task_scheduler : ::testing::Test {
    machine::test_root root;
    com::task_service service;
    com::task_folder top;
    task_scheduler()
    {
        // COM has to be started before connect, which otherwise answers co_e_notinitialized. The
        // root folder can be fetched only after connecting.
        com::co_initialize_ex(nullptr, com::coinit_apartmentthreaded);
        EXPECT_EQ(service.connect(), com::s_ok);
        EXPECT_EQ(service.get_folder(u"\\", top), com::s_ok);
    }
    ~task_scheduler() override { com::co_uninitialize(); }

    // A definition with a single action and no trigger, so registering it as it stands starts
    // nothing. Tests change it further before they register it.
    com::task_definition definition(std::u16string program)
    {
        com::task_definition d;
        EXPECT_EQ(service.new_task(d), com::s_ok);
        d.author = u"Tumo";
        d.logon_type = com::task_logon_interactive_token;
        d.actions.push_back({std::move(program), u"a b", u""});
        return d;
    }
};

// Written without the fixture, whose constructor would already have started COM and connected. It
// also needs a suite name of its own, as googletest does not let TEST and TEST_F share one.
TEST(task_scheduler_service, needs_com_and_a_connection)
{
    machine::test_root root;
    com::task_service service;
    com::task_folder f;
    // The failed attempt must not spoil the service object: the same one connects once COM is
    // started.
    EXPECT_EQ(service.connect(), com::co_e_notinitialized);
    com::co_initialize_ex(nullptr, com::coinit_apartmentthreaded);
    // Starting COM alone is not enough. Only failure is required here, not a particular code.
    EXPECT_TRUE(com::failed(service.get_folder(u"\\", f)));
    EXPECT_EQ(service.connect(), com::s_ok);
    EXPECT_EQ(service.get_folder(u"\\", f), com::s_ok);
    EXPECT_EQ(f.path(), u"\\");
    EXPECT_EQ(service.get_folder(u"\\Nope", f), com::hr_file_not_found);
    com::co_uninitialize();
}

TEST_F(task_scheduler, folders_exist_once_and_go_only_when_empty)
{
    com::task_folder a, again;
    // Both levels are made by one call. That Tumo now exists by itself is shown by the get_folder
    // below.
    EXPECT_EQ(top.create_folder(u"Tumo\\Registration Tasks", a), com::s_ok);
    EXPECT_EQ(a.path(), u"\\Tumo\\Registration Tasks");
    EXPECT_EQ(top.create_folder(u"Tumo\\Registration Tasks", again), com::hr_already_exists);
    EXPECT_EQ(top.get_folder(u"Tumo", again), com::s_ok);
    // Deleting does not reach into subfolders, so the inner folder has to go before Tumo can.
    EXPECT_EQ(top.delete_folder(u"Tumo"), com::hr_dir_not_empty);
    EXPECT_EQ(top.delete_folder(u"Tumo\\Registration Tasks"), com::s_ok);
    EXPECT_EQ(top.delete_folder(u"Tumo\\Registration Tasks"), com::hr_file_not_found);
    EXPECT_EQ(top.delete_folder(u"Tumo"), com::s_ok);
    EXPECT_EQ(top.get_folder(u"Tumo", again), com::hr_file_not_found);
    // A path that steps up out of the folder and an empty name are refused as invalid arguments,
    // not reported as missing.
    EXPECT_EQ(top.create_folder(u"..\\x", again), com::e_invalidarg);
    EXPECT_EQ(top.delete_folder(u""), com::e_invalidarg);
}

TEST_F(task_scheduler, a_task_reads_back_keeps_its_folder_and_is_deleted_by_name)
{
    com::task_folder f;
    ASSERT_EQ(top.create_folder(u"Tumo", f), com::s_ok);
    com::task_definition d = definition(u"C:\\Missing\\prog.exe");
    d.description = u"desc";
    d.start_when_available = true;
    d.multiple_instances = com::task_instances_parallel;
    d.disallow_start_if_on_batteries = false;
    d.stop_if_going_on_batteries = false;
    // The same definition is refused with 2 and accepted with task_create_or_update, so it is the
    // creation flag that decides.
    EXPECT_EQ(f.register_task_definition(u"T", d, 2, com::task_logon_interactive_token, u""), com::e_invalidarg);
    ASSERT_EQ(f.register_task_definition(u"T", d, com::task_create_or_update, com::task_logon_interactive_token, u""),
              com::s_ok);
    // A fresh definition, so the values checked below must come from the stored task and not from
    // d.
    com::task_definition back;
    ASSERT_EQ(f.get_task(u"T", back), com::s_ok);
    EXPECT_EQ(back.author, u"Tumo");
    EXPECT_EQ(back.description, u"desc");
    EXPECT_EQ(back.logon_type, com::task_logon_interactive_token);
    EXPECT_TRUE(back.start_when_available);
    EXPECT_EQ(back.multiple_instances, com::task_instances_parallel);
    EXPECT_FALSE(back.disallow_start_if_on_batteries);
    EXPECT_FALSE(back.stop_if_going_on_batteries);
    // This one is an ASSERT because the element is read next, and an empty list would be read out
    // of bounds.
    ASSERT_EQ(back.actions.size(), 1u);
    EXPECT_EQ(back.actions[0].path, u"C:\\Missing\\prog.exe");
    EXPECT_EQ(back.actions[0].arguments, u"a b");
    // A task is no folder, a folder no task.
    EXPECT_EQ(top.register_task_definition(u"Tumo", d, com::task_create_or_update, com::task_logon_interactive_token, u""),
              com::hr_already_exists);
    // Tasks and folders share the names within a folder when something is created, but a lookup
    // finds only its own kind and reports the other as missing.
    com::task_folder not_folder;
    EXPECT_EQ(f.get_folder(u"T", not_folder), com::hr_file_not_found);
    EXPECT_EQ(top.get_task(u"Tumo", back), com::hr_file_not_found);
    // A task counts as content just as a subfolder does, so T has to be deleted first.
    EXPECT_EQ(top.delete_folder(u"Tumo"), com::hr_dir_not_empty);
    EXPECT_EQ(f.delete_task(u"T"), com::s_ok);
    EXPECT_EQ(f.delete_task(u"T"), com::hr_file_not_found);
    EXPECT_EQ(top.delete_folder(u"Tumo"), com::s_ok);
}

TEST_F(task_scheduler, a_registration_trigger_starts_the_action_at_once)
{
    // The directory c below the root is drive C: of the test machine. The space in the folder's
    // name is deliberate: it is why the action's path is given in quotes.
    const std::filesystem::path dir = root.path() / "c" / "Program Files" / "t";
    std::filesystem::create_directories(dir);
    {
        // The inner block closes the stream, so the script is completely written before anything
        // can start it.
        std::ofstream script(dir / "echo.sh");
        // The script writes its arguments to the file ran. It gets the host's path, in single
        // quotes so that spaces in it do no harm.
        script << "#!/bin/sh\necho \"$@\" > '" << (root.path() / "ran").string() << "'\n";
    }
    // A newly written file has no execute permission, and the script could not be started without
    // it.
    std::filesystem::permissions(dir / "echo.sh", std::filesystem::perms::owner_all);
    com::task_definition d = definition(u"\"C:\\Program Files\\t\\echo.sh\"");
    ASSERT_EQ(top.register_task_definition(u"Quiet", d, com::task_create_or_update, com::task_logon_interactive_token, u""),
              com::s_ok);
    EXPECT_FALSE(std::filesystem::exists(root.path() / "ran"));   // no trigger, no run
    d.triggers.push_back(com::task_trigger_registration);
    d.actions[0].arguments = u" \"http://h/\"";
    ASSERT_EQ(top.register_task_definition(u"Run", d, com::task_create_or_update, com::task_logon_interactive_token, u""),
              com::s_ok);
    // The script runs on its own; its line is there once it has ended.
    std::string line;
    // Waits at most about 3000 * 10 ms = 30 seconds, and stops as soon as a whole line has been
    // read.
    for (int i = 0; i < 3000 && line.empty(); ++i) {
        std::ifstream in(root.path() / "ran");
        // Reaching the end of the file means the newline is not there yet, so a half-written line
        // such as "http:" is thrown away and read again. A file that does not exist yet ends up
        // here too.
        if (!std::getline(in, line) || in.eof()) line.clear();
        if (line.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // If the time ran out, the line is empty and the test fails here.
    EXPECT_EQ(line, "http://h/");
}

}  // namespace
