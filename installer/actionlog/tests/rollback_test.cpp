// rollback_test.cpp: a saved log undone record by record, with what stays
// for the user; an installation cut short by a full disk undone on it;
// files in use renamed out of the way; the write checks before an update
// and the confirmation list at uninstall.
#include "installer/actionlog/rollback.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "common/format/format.h"
#include "common/registry/winreg_key.h"
#include "common/time/packed_time.h"
#include "installer/actionlog/recorded_ops.h"
#include "installer/actionlog/write_checks.h"
#include "installer/tasks/tests/setup_fixture.h"
#include "platform/machine/tests/small_file_system.h"
#include "platform/nt/clock.h"
#include "platform/win32/file/file.h"
#include "platform/win32/process/process.h"
#include "platform/win32/sync/wait.h"
#include "installer/actionlog/tests/probe_output.h"

namespace {

using rollback = setup_fixture;

// Most tests here save a log under this key, clear the trace and then have it loaded and undone or
// checked, as setup does at uninstall or before an update. Saving adds the record for the key
// itself last, so an undo, running backwards, removes the saved log first and then works from the
// records in memory. The lists in the log tell what was left for the user, and the trace tells
// why. The tests with running programs need a real process, since only that keeps a program file
// in use.
const char16_t undo_key[] = u"Software\\Tumo\\Korvalune\\13.10\\Installer";

// The search goes on one character after each match, so overlapping matches count too: "aa" is in
// "aaa" twice.
size_t count_of(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST_F(rollback, a_saved_log_is_undone_from_its_own_key_on)
{
    // A file that no record names keeps the folder from being empty, so its removal fails with
    // error 145.
    put("K/full/stays.txt", "user data");
    std::filesystem::create_directories(host("K/empty"));
    put("K/gone_later.dll", "x");
    put("K/user.ini", "u");
    put("K/changed.ini", "c");
    put("K/odd.ini", "o");
    cl::winreg_key key;
    ASSERT_TRUE(cl::winreg_create(key, u"Software\\V", win::hkey_local_machine, 0, win::key_all_access));
    ASSERT_TRUE(setup::reg_key_set_string(key, u"Name", u"new"));

    setup::action_log saved;
    // The three folders are three outcomes: one not empty, which is listed as unremoved, one
    // removed, and one that does not exist, which gives a trace line but no list entry.
    saved.add(1, u"C:\\K\\full");
    saved.add(1, u"C:\\K\\empty");
    saved.add(1, u"C:\\K\\never");
    saved.add(2, u"s", u"C:\\K\\gone_later.dll");
    saved.add(4, u"C:\\K\\already_gone.txt");
    saved.add(9, u"s", u"C:\\K\\user.ini");
    saved.add(10, u"C:\\K\\not_there.ini");
    // All zeros cannot be the write time of a file just made, so the file counts as changed and is
    // kept and listed.
    saved.add(13, u"s", u"C:\\K\\changed.ini", u"0000000000000000");
    // Fourteen digits are seven bytes, not eight. The time cannot be read, so the file stays, and
    // it is not listed as changed either.
    saved.add(13, u"s", u"C:\\K\\odd.ini", u"00000000000000");
    // Window is not in the key now: the undo makes it again from the type and decimal text. Name
    // exists and gets its old text back.
    saved.add(11, u"Software\\V", u"Window", u"4", u"65535");
    saved.add(11, u"Software\\V", u"Name", u"1", u"old");
    // An unsupported type costs one trace line; the records before it are still undone.
    saved.add(11, u"Software\\V", u"Blob", u"3", u"0102");
    saved.add(2, u"only one argument");   // a record of the wrong shape is passed over
    ASSERT_TRUE(setup::action_log_save(saved, undo_key));

    // The save writes a trace line of its own, which would stand before "Rolling back
    // installation."
    trace.clear();
    setup::action_log log;
    ASSERT_TRUE(setup::action_log_load_and_rollback(log, undo_key, true, true));
    EXPECT_FALSE(cl::winreg_open(key, undo_key, win::hkey_local_machine, win::key_read));   // its own key went first
    EXPECT_EQ(trace.find("Rolling back installation.\n"), 0u);
    EXPECT_EQ(trace.substr(trace.size() - 19), "Rollback complete.\n");
    EXPECT_TRUE(exists("K/full/stays.txt"));
    EXPECT_FALSE(exists("K/empty"));
    EXPECT_EQ(log.unremoved_dirs, std::deque<std::u16string>{u"C:\\K\\full"});
    EXPECT_NE(trace.find("Error 145 removing directory C:\\K\\full: "), std::string::npos);
    EXPECT_NE(trace.find("Error 2 removing directory C:\\K\\never: "), std::string::npos);
    EXPECT_FALSE(exists("K/gone_later.dll"));
    EXPECT_EQ(trace.find("already_gone"), std::string::npos);   // already gone: no line
    // Only files that exist are put to the user, so not_there.ini, a kind 10 record, does not
    // appear.
    EXPECT_EQ(log.confirm_files, std::deque<std::u16string>{u"C:\\K\\user.ini"});
    EXPECT_EQ(count_of(trace, "Deletion of file C:\\K\\user.ini must be confirmed by the user.\n"), 1u);
    EXPECT_TRUE(exists("K/user.ini"));
    EXPECT_TRUE(exists("K/changed.ini"));
    EXPECT_NE(trace.find("The write time of the file C:\\K\\changed.ini has changed, so it won't be deleted.\n"),
              std::string::npos);
    EXPECT_EQ(log.changed_files, std::deque<std::u16string>{u"C:\\K\\changed.ini"});
    EXPECT_TRUE(exists("K/odd.ini"));   // no 16-digit time: left alone
    EXPECT_NE(trace.find("Type 3 not supported restoring registry entry Blob in key Software\\V.\n"),
              std::string::npos);
    uint32_t window = 0;
    std::u16string name;
    ASSERT_TRUE(cl::winreg_open(key, u"Software\\V", win::hkey_local_machine, win::key_read));
    EXPECT_TRUE(cl::winreg_query_value(key, u"Window", &window, 4, 4));
    EXPECT_EQ(window, 65535u);
    EXPECT_TRUE(cl::winreg_query_string(key, u"Name", name));
    EXPECT_EQ(name, u"old");
    EXPECT_TRUE(log.unremoved_files.empty());

    // Without confirmation the user's file goes too; a record's file that is
    // setup's own is listed when self-delete is not allowed.
    setup::action_log again;
    again.add(9, u"s", u"C:\\K\\user.ini");
    EXPECT_TRUE(setup::action_log_rollback(again, false, false));
    EXPECT_FALSE(exists("K/user.ini"));
}

// The disk fills while the files are copied: the file cut short goes, and
// the undo, on the disk that is still full, removes every file and folder
// the installation made.
TEST_F(rollback, an_installation_cut_short_by_a_full_disk_is_undone_on_it)
{
    small_file_system small("8m");
    // Where the machine does not let the test have its own small disk, it is skipped and not
    // failed.
    if (!small.unusable().empty()) GTEST_SKIP() << "no small file system of the test's own: " << small.unusable();
    const std::filesystem::path c = small.make_root() / "c";
    std::filesystem::create_directories(c / "Setup");
    for (const char* name : {"one.dll", "two.dll"})
        std::ofstream(c / "Setup" / name, std::ios::binary) << std::string(1024 * 1024, 'x');

    setup::action_log log;
    // Records the folders one by one, outermost first, so the undo can remove skins before
    // Korvalune.
    ASSERT_TRUE(setup::create_directory_tree(log, u"C:\\Program Files\\Korvalune\\skins"));
    EXPECT_TRUE(
        setup::action_log_copy_file(log, u"C:\\Setup\\one.dll", u"C:\\Program Files\\Korvalune\\one.dll", true));
    // The sources and the first copy take 1 MiB each and still fit; from here on there is no room,
    // so the second copy starts and fails part way.
    small.fill();
    EXPECT_FALSE(
        setup::action_log_copy_file(log, u"C:\\Setup\\two.dll", u"C:\\Program Files\\Korvalune\\two.dll", true));
    // The copy has to remove its own unfinished file: left behind without a record, it would keep
    // the Korvalune folder from being removed.
    EXPECT_FALSE(std::filesystem::exists(c / "Program Files/Korvalune/two.dll")) << "the file cut short";

    // The failed copy may have traced error 112, disk full. Cleared here, the trace shows whether
    // the undo itself ran into it.
    trace.clear();
    EXPECT_TRUE(setup::action_log_rollback(log, true, false));
    EXPECT_FALSE(std::filesystem::exists(c / "Program Files/Korvalune")) << trace;
    EXPECT_EQ(trace.find("Error 112"), std::string::npos) << trace;
}

TEST_F(rollback, hex_texts_of_exactly_the_bytes_asked_for)
{
    uint8_t b[8] = {};
    // Sixteen digits in mixed case for eight bytes: the pair "aA" gives 0xAA at index 1 and the
    // last pair "19" gives 0x19 at index 7.
    EXPECT_TRUE(setup::hex_to_bytes(u"00aAbBcCdDeEfF19", 8, b));
    EXPECT_EQ(b[1], 0xAA);
    EXPECT_EQ(b[7], 0x19);
    // One digit too few, one too many, the right length with a "g" in it, and no text at all.
    for (const char16_t* bad : {u"00aAbBcCdDeEfF1", u"00aAbBcCdDeEfF190", u"00aAbBcCdDeEfF1g", u""})
        EXPECT_FALSE(setup::hex_to_bytes(bad, 8, b));
}

// Starts a copy of the probe from the fixture's disk and keeps it running for the length of a
// test, so that its file is in use.
struct running_program : setup_fixture {
    win::process_information info{};
    void start(const std::string& name)
    {
        std::filesystem::create_directories(host(name).parent_path());
        std::filesystem::copy_file(SETUP_TASK_PROBE, host(name));
        // Widening character by character is enough for the plain ASCII names used here. The
        // slashes of the host's form of the path become backslashes below.
        std::u16string line = u"C:\\" + std::u16string(name.begin(), name.end()) + u" wait";
        for (char16_t& c : line)
            if (c == u'/') c = u'\\';
        ASSERT_TRUE(win::create_process_w(nullptr, line.c_str(), nullptr, nullptr, false, 0, nullptr, nullptr, nullptr,
                                          &info));
    }
    ~running_program() override
    {
        // No process was started, or the start failed, so there are no handles to close.
        if (!info.process) return;
        win::terminate_process(info.process, 0);
        // Waits for the process to be really gone before the base fixture is torn down, as a
        // derived destructor runs before that of its base.
        win::wait_for_single_object(info.process, 60000);
        win::close_handle(info.process);
        win::close_handle(info.thread);
    }
};

TEST_F(running_program, files_in_use_are_renamed_or_listed_before_an_update)
{
    start("K/tool.exe");
    put("K/free.dll", "f");
    put("K/keep.dat", "t");
    setup::action_log saved;
    saved.add(2, u"s", u"C:\\K\\tool.exe");
    saved.add(2, u"s", u"C:\\K\\free.dll");
    saved.add(13, u"s", u"C:\\K\\keep.dat", u"0000000000000000");
    ASSERT_TRUE(setup::action_log_save(saved, undo_key));
    trace.clear();
    setup::action_log log;
    // The entry must be gone afterwards: the check empties the caller's list before it fills it.
    std::deque<std::u16string> no_access{u"stale"};
    // A running program's file cannot be opened for writing but can be renamed, so tool.exe is
    // moved out of the way and not listed. free.dll can be written and keeps its name.
    ASSERT_TRUE(setup::check_uninstall_write_permissions(log, undo_key, no_access));
    EXPECT_TRUE(no_access.empty());
    EXPECT_EQ(count_of(trace, "Renamed file C:\\K\\tool.exe to C:\\K\\tool_CAN_BE_DELETED_"), 1u);
    EXPECT_FALSE(exists("K/tool.exe"));
    EXPECT_TRUE(exists("K/free.dll"));
    // The time in the new name holds no colon.
    const size_t from = trace.find(" to C:\\K\\tool_CAN_BE_DELETED_") + 6;
    // The start lies six characters into the match, past " to C:", so the drive's own colon is not
    // in the text searched for colons.
    const std::string renamed = trace.substr(from, trace.find(".\n", from) - from);
    EXPECT_EQ(renamed.find(':'), std::string::npos) << renamed;
    EXPECT_EQ(renamed.substr(renamed.size() - 4), ".exe");

    setup::action_log missing;
    // Without a saved log there is nothing to check, and the call says so with false.
    EXPECT_FALSE(setup::check_uninstall_write_permissions(missing, u"Software\\Nowhere", no_access));
}

TEST_F(running_program, a_file_that_can_be_neither_rewritten_nor_renamed_is_listed_for_each_record)
{
    // Time stands still, so the stamp made below is the same one the renaming will put into its
    // new name.
    nt::fake_clock clock;
    start("K/tool.exe");
    cl::packed_time now;
    cl::system_time_packed(now, false);
    // Dots stand between hours, minutes and seconds because a file name cannot hold a colon: five
    // past nine and seven seconds is 09.05.07.
    const std::string stamp = cl::format("%04u-%02u-%02u_%02u.%02u.%02u", now.year(), now.month(), now.day(),
                                         now.hour(), now.minute(), now.second());
    // Takes the very name the renaming would choose. With the program running as well, neither way
    // of freeing the file is left.
    put("K/tool_CAN_BE_DELETED_" + stamp + ".exe", "in the way");
    setup::action_log saved;
    saved.add(2, u"s", u"C:\\K\\tool.exe");
    saved.add(4, u"C:\\K\\tool.exe");
    ASSERT_TRUE(setup::action_log_save(saved, undo_key));
    trace.clear();
    setup::action_log log;
    std::deque<std::u16string> no_access;
    ASSERT_TRUE(setup::check_uninstall_write_permissions(log, undo_key, no_access));
    // The list follows the records and drops no duplicates: two records for the same path give two
    // entries and two trace lines.
    EXPECT_EQ(no_access, (std::deque<std::u16string>{u"C:\\K\\tool.exe", u"C:\\K\\tool.exe"}));
    EXPECT_EQ(count_of(trace, "No write access to file C:\\K\\tool.exe.\n"), 2u);
}

// setup (here the probe as setup.exe) undoes a log that holds its own file:
// the remote-delete copy removes the file and its folder once setup ended,
// and its own copy goes with setup's handle.
TEST_F(rollback, setup_hands_its_own_file_to_the_remote_delete_copy)
{
    const std::filesystem::path folder = host("Program Files/Korvalune");
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(SETUP_TASK_PROBE, folder / "setup.exe");
    setup::action_log saved;
    saved.add(1, u"C:\\Program Files\\Korvalune");
    // Comes after the folder's record and so is undone before it. The running setup.exe still
    // keeps the folder from being empty, so the folder's removal is left to the remote-delete
    // copy.
    saved.add(2, u"s", u"C:\\Program Files\\Korvalune\\setup.exe");
    ASSERT_TRUE(setup::action_log_save(saved, undo_key));
    // The shell runs this line: the quotes hold the path with its space together, and the single
    // quotes keep the backslashes of the key as they are.
    const std::string command = "\"" + (folder / "setup.exe").string() + "\" rollback 'Software\\Tumo\\Korvalune\\13.10\\Installer'";
    int status = 0;
    const std::string out = cl::test::probe_output(command, status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("Self-deleting file C:\\Program Files\\Korvalune\\setup.exe.\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" -delete "), std::string::npos);
    EXPECT_NE(out.find("Signal received.\n"), std::string::npos) << out;
    // The copy waits for setup's end, then deletes; allow it a minute.
    for (int i = 0; i < 600 && std::filesystem::exists(folder); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(std::filesystem::exists(folder));
    // Looks through all of Users for files whose names begin with DEL; finding none shows that the
    // remote-delete copy's own program file is gone too.
    const std::filesystem::path temp = host("Users") ;
    size_t copies = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(temp))
        if (e.path().filename().string().rfind("DEL", 0) == 0) ++copies;
    EXPECT_EQ(copies, 0u);
}

TEST_F(rollback, user_files_named_in_install_ini_join_the_confirmation_list)
{
    put("data/data/a.ini", "a");
    put("data/data/b.ini", "b");
    // A folder whose name fits data\*.ini; only files may join the list.
    std::filesystem::create_directories(host("data/data/sub.ini"));
    put("data/one.txt", "1");
    // Already listed in capitals: one.txt must be recognised without regard to case and not be
    // added a second time.
    std::deque<std::u16string> confirm{u"C:\\DATA\\ONE.TXT"};
    // Relative names are taken from C:\data, so data\*.ini looks in C:\data\data. The last two
    // names fit no existing file and add nothing.
    setup::cross_check_confirm_files({u"data\\*.ini", u"one.txt", u"missing.txt", u"%SystemRoot%\\none.ini"}, confirm,
                                     u"C:\\data");
    // The order in which a search finds a.ini and b.ini is not fixed, so those are sorted. The
    // first entry is left out, to show that what the list held stays in front.
    std::sort(confirm.begin() + 1, confirm.end());
    EXPECT_EQ(confirm, (std::deque<std::u16string>{u"C:\\DATA\\ONE.TXT", u"C:\\data\\data\\a.ini",
                                                   u"C:\\data\\data\\b.ini"}));
}

}  // namespace
