// recorded_ops_test.cpp: each recorded operation through its records, its
// files and registry values, and its messages: directory chains, copies
// onto a held file under the fake clock, confirmation kinds, values taken
// for undo, backups, directory copies, links and program groups.
#include "installer/actionlog/recorded_ops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/registry/winreg_key.h"
#include "installer/tasks/setup_registry.h"
#include "installer/tasks/system_texts.h"
#include "installer/tasks/tests/setup_fixture.h"
#include "platform/nt/clock.h"
#include "platform/shell/tests/lnk_reader.h"
#include "platform/win32/file/file.h"

namespace {

using recorded_ops = setup_fixture;

using records = std::vector<std::pair<uint32_t, std::deque<std::u16string>>>;
// The recorded operations run on the fixture's own disk and registry, where C:\A is host("A"), and
// are checked from three sides: the records in the log, the effect on files or values, and the
// error fields and trace after a failure. This helper turns the records into plain pairs of kind
// and arguments, so that one comparison covers their number, order and content. Order counts
// because the undo starts at the last record. The failing calls leave the record count as it was,
// since a record would make the undo remove something the operation had not made.
records of(const setup::action_log& log)
{
    records out;
    for (const auto& r : log.records) out.emplace_back(r.kind, r.args);
    return out;
}

// C:\A exists, so the call for C:\A\B\C records B and then C. Read backwards, that removes C first
// and leaves B empty for its own removal.
TEST_F(recorded_ops, directories_are_recorded_outermost_first)
{
    std::filesystem::create_directories(host("A"));
    setup::action_log log;
    EXPECT_TRUE(setup::action_log_create_directory(log, u"C:\\A\\B\\C"));
    // A folder that exists is recorded when it is the one asked for, but not when it is merely a
    // parent on the way, as in the call before.
    EXPECT_TRUE(setup::action_log_create_directory(log, u"C:\\A"));   // there before: recorded too
    EXPECT_EQ(of(log), (records{{1, {u"C:\\A\\B"}}, {1, {u"C:\\A\\B\\C"}}, {1, {u"C:\\A"}}}));
    EXPECT_TRUE(exists("A/B/C"));

    // A plain file in the place of a parent folder makes the whole call fail, and the count of
    // three shows that nothing was recorded.
    put("file", "");
    EXPECT_FALSE(setup::action_log_create_directory(log, u"C:\\file\\sub"));
    EXPECT_EQ(log.records.size(), 3u);
    EXPECT_NE(log.last_error, 0u);
    EXPECT_EQ(log.last_error_message.substr(0, 6), u"Error ");
    EXPECT_NE(trace.find(" creating directory C:\\file\\sub: "), std::string::npos);

    setup::action_log unc;
    // The walk through the path starts at \\server, which cannot be made as a folder. The message
    // therefore names that first part and not the whole path.
    EXPECT_FALSE(setup::create_directory_tree(unc, u"\\\\server\\share\\dir"));
    EXPECT_TRUE(unc.records.empty());
    EXPECT_NE(unc.last_error_message.find(u"creating directory \\\\server: "), std::u16string::npos);
}

TEST_F(recorded_ops, copies_record_their_kind_and_fail_at_once_without_a_source)
{
    put("src/a.ini", "a");
    put("src/b.dll", "b");
    std::filesystem::create_directories(host("dst"));
    setup::action_log log;
    // Written in another case than the copy's destination, and still matched: that gives a.ini
    // kind 9, while b.dll, which is not on the list, gets kind 2.
    setup::action_log_add_ask_on_delete(log, u"c:\\DST\\A.INI");
    EXPECT_TRUE(setup::action_log_copy_file(log, u"C:\\src\\a.ini", u"C:\\dst\\a.ini", true));
    EXPECT_TRUE(setup::action_log_copy_file(log, u"C:\\src\\b.dll", u"C:\\dst\\b.dll", true));
    EXPECT_EQ(of(log), (records{{9, {u"C:\\src\\a.ini", u"C:\\dst\\a.ini"}}, {2, {u"C:\\src\\b.dll", u"C:\\dst\\b.dll"}}}));
    EXPECT_EQ(get("dst/b.dll"), "b");

    // A missing source is not waited for as a held destination is; there is no fake clock here, so
    // retries would cost the test real seconds.
    EXPECT_FALSE(setup::action_log_copy_file(log, u"C:\\src\\none", u"C:\\dst\\none", true));
    EXPECT_EQ(log.last_error, 2u);
    // The error's text keeps its own full stop before the message's.
    EXPECT_EQ(log.last_error_message,
              u"Error 2 copying file from C:\\src\\none to C:\\dst\\none: " + setup::last_error_text(2) + u".");
    EXPECT_NE(trace.find("Error 2 copying file from C:\\src\\none to C:\\dst\\none: "), std::string::npos);
    EXPECT_EQ(log.records.size(), 2u);

    // The read-only attribute would have an overwriting copy refused, so the copy has to clear it
    // first.
    ASSERT_TRUE(win::set_file_attributes_w(u"C:\\dst\\b.dll", win::file_attribute_readonly));
    EXPECT_TRUE(setup::action_log_copy_file(log, u"C:\\src\\a.ini", u"C:\\dst\\b.dll", true));   // made writable
    // A success also wipes the error number and text that the failed copy left in the log.
    EXPECT_EQ(log.last_error, 0u);
    EXPECT_TRUE(log.last_error_message.empty());
}

TEST_F(recorded_ops, a_held_destination_is_copied_once_released_within_ten_seconds)
{
    // Time passes only when the test advances it, so ten seconds of retries take next to no real
    // time. The copy needs a thread of its own, because it waits on the clock that this thread
    // moves.
    nt::fake_clock clock;
    put("src.txt", "new");
    put("dst.txt", "old");
    // Share mode 0 keeps every other open out while the handle lives, which the copy meets as
    // error 32, a sharing violation.
    win::handle held = win::create_file_w(u"C:\\dst.txt", win::generic_read, 0, nullptr, win::open_existing, 0,
                                          nullptr);
    ASSERT_NE(held, win::invalid_handle_value);
    setup::action_log log;
    std::atomic<bool> done{false};
    bool ok = false;
    std::thread copier([&] {
        ok = setup::action_log_copy_file(log, u"C:\\src.txt", u"C:\\dst.txt", true);
        done = true;
    });
    // 500 steps of 10 ms are 5 s, half of the limit, so the copy must still be trying when the
    // loop ends.
    for (int i = 0; i < 500 && !done; ++i) clock.advance_ms(10);   // 5 s of retries
    EXPECT_FALSE(done);
    win::close_handle(held);
    while (!done) clock.advance_ms(10);
    // The plain bool ok is written by the other thread and may be read only after the join.
    copier.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(get("dst.txt"), "new");
    EXPECT_EQ(log.records.size(), 1u);

    held = win::create_file_w(u"C:\\dst.txt", win::generic_read, 0, nullptr, win::open_existing, 0, nullptr);
    // Cleared before the second thread starts; left true, it would end the advancing loop at once
    // and the copy would wait for good on a clock that stands still.
    done = false;
    std::thread loser([&] {
        ok = setup::action_log_copy_file(log, u"C:\\src.txt", u"C:\\dst.txt", true);
        done = true;
    });
    while (!done) clock.advance_ms(10);   // gives up after 10 s
    loser.join();
    win::close_handle(held);
    EXPECT_FALSE(ok);
    EXPECT_EQ(log.last_error, 32u);
    // Still the one record of the first copy: giving up adds none.
    EXPECT_EQ(log.records.size(), 1u);
}

TEST_F(recorded_ops, files_registry_keys_and_values)
{
    setup::action_log log;
    setup::action_log_add_ask_on_delete(log, u"C:\\ask.txt");
    // With true as the last argument the file is only recorded, for something else to make later;
    // with false it is made as well.
    EXPECT_TRUE(setup::action_log_create_file(log, u"C:\\later.txt", true));
    EXPECT_TRUE(setup::action_log_create_file(log, u"C:\\ask.txt", true));
    EXPECT_FALSE(exists("later.txt"));
    EXPECT_TRUE(setup::action_log_create_file(log, u"C:\\made.txt", false));
    EXPECT_TRUE(exists("made.txt"));
    // Creation never takes over an existing file: the second call fails with error 80, file
    // exists, and adds no record.
    EXPECT_FALSE(setup::action_log_create_file(log, u"C:\\made.txt", false));
    EXPECT_EQ(log.last_error, 80u);
    EXPECT_EQ(log.last_error_message.substr(0, 33), u"Error 80 creating file C:\\made.tx");

    EXPECT_TRUE(setup::action_log_create_reg_key(log, u"Software\\K"));
    EXPECT_TRUE(setup::action_log_create_reg_key(log, u"Software\\K"));   // there before: recorded too
    EXPECT_TRUE(setup::action_log_create_reg_value(log, u"Software\\K", u"Path", u"C:\\x", false));
    // Recorded only, so the query at the end finds no such value, though its kind 8 record stands
    // beside the one for Path.
    EXPECT_TRUE(setup::action_log_create_reg_value(log, u"Software\\K", u"Later", u"", true));
    EXPECT_EQ(of(log), (records{{4, {u"C:\\later.txt"}},
                                {10, {u"C:\\ask.txt"}},
                                {4, {u"C:\\made.txt"}},
                                {5, {u"Software\\K"}},
                                {5, {u"Software\\K"}},
                                {8, {u"Software\\K", u"Path"}},
                                {8, {u"Software\\K", u"Later"}}}));
    cl::winreg_key key;
    ASSERT_TRUE(cl::winreg_open(key, u"Software\\K", win::hkey_local_machine, win::key_all_access));
    std::u16string text;
    EXPECT_TRUE(cl::winreg_query_string(key, u"Path", text));
    EXPECT_EQ(text, u"C:\\x");
    EXPECT_FALSE(cl::winreg_query_string(key, u"Later", text));
}

TEST_F(recorded_ops, values_are_taken_for_undo_by_type)
{
    cl::winreg_key key;
    ASSERT_TRUE(cl::winreg_create(key, u"Software\\V", win::hkey_local_machine, 0, win::key_all_access));
    // The largest 32-bit number: its text in the record must be 4294967295, where a signed
    // conversion would write -1.
    ASSERT_TRUE(setup::reg_key_set_dword(key, u"Window", 4294967295u));
    ASSERT_TRUE(setup::reg_key_set_string(key, u"Name", u"old text"));
    const uint8_t blob[] = {1, 2};
    ASSERT_TRUE(cl::winreg_set_value(key, u"Blob", blob, 2, 3));
    setup::action_log log;
    // Where the key is missing there is nothing to take for undo, so the call succeeds without a
    // record. A missing value in an existing key, tried further down, is a failure with error 2.
    EXPECT_TRUE(setup::action_log_set_reg_value(log, u"Software\\Missing", u"x", false));
    EXPECT_TRUE(log.records.empty());
    // The record keeps key, name, type and old data as text, here type 4 with the number in
    // decimal. With false the value is then deleted; with true, as for Name, it stays.
    EXPECT_TRUE(setup::action_log_set_reg_value(log, u"Software\\V", u"Window", false));
    EXPECT_TRUE(setup::action_log_set_reg_value(log, u"Software\\V", u"Name", true));
    EXPECT_EQ(of(log), (records{{11, {u"Software\\V", u"Window", u"4", u"4294967295"}},
                                {11, {u"Software\\V", u"Name", u"1", u"old text"}}}));
    uint32_t v = 0;
    EXPECT_FALSE(cl::winreg_query_value(key, u"Window", &v, 4, 4));   // deleted
    std::u16string text;
    EXPECT_TRUE(cl::winreg_query_string(key, u"Name", text));        // record only: kept

    EXPECT_FALSE(setup::action_log_set_reg_value(log, u"Software\\V", u"Gone", false));
    EXPECT_EQ(log.last_error, 2u);
    EXPECT_EQ(log.last_error_message.substr(0, 56), u"Error 2 getting type of value Gone in registry key HKLM\\");
    // Cleared of the 2 from the call before, so that the 0 below shows that an unsupported type is
    // refused without setting an error number.
    log.last_error = 0;
    trace.clear();
    EXPECT_FALSE(setup::action_log_set_reg_value(log, u"Software\\V", u"Blob", false));
    EXPECT_EQ(trace, "Error removing registry entry: type 3 of value Blob in registry key HKLM\\Software\\V not supported.\n");
    EXPECT_EQ(log.last_error, 0u);
    EXPECT_EQ(log.records.size(), 2u);
}

TEST_F(recorded_ops, a_changed_file_is_backed_up_under_the_first_free_name)
{
    put("x.ini", "changed by the user");
    // With .bak and .bak.01 both taken, the next name tried is .bak.02.
    put("x.ini.bak", "");
    put("x.ini.bak.01", "");
    setup::action_log log;
    EXPECT_TRUE(setup::action_log_backup_changed_file(log, u"C:\\x.ini"));   // never copied: left alone
    EXPECT_TRUE(exists("x.ini"));
    // A write time is held only for files the log has copied. A time of 1 cannot be that of a file
    // just written, so the file counts as changed by the user and is moved aside.
    log.write_times[u"C:\\x.ini"] = 1;   // not its time now
    EXPECT_TRUE(setup::action_log_backup_changed_file(log, u"C:\\x.ini"));
    EXPECT_FALSE(exists("x.ini"));
    EXPECT_EQ(get("x.ini.bak.02"), "changed by the user");
    // The list gets the file's original path, not the name of its backup.
    EXPECT_EQ(log.backup_files, std::deque<std::u16string>{u"C:\\x.ini"});

    // Copies from a keep-time folder carry the destination's write time.
    put("keep/y.ini", "y");
    // The folder is matched without regard to case. A copy from it becomes kind 13, whose third
    // argument is the destination's write time.
    log.keep_time_dirs.push_back(u"c:\\KEEP");
    EXPECT_TRUE(setup::action_log_copy_file(log, u"C:\\keep\\y.ini", u"C:\\y.ini", true));
    ASSERT_EQ(log.records.size(), 1u);
    EXPECT_EQ(log.records[0].kind, 13u);
    ASSERT_EQ(log.records[0].args.size(), 3u);
    // Sixteen hexadecimal digits are eight bytes, the exact length the undo asks for; it leaves a
    // file alone whose time text is shorter.
    EXPECT_EQ(log.records[0].args[2].size(), 16u);
    // The copy also notes the time in the log itself, where action_log_backup_changed_file looks
    // for it.
    EXPECT_TRUE(log.write_times.contains(u"C:\\y.ini"));
}

TEST_F(recorded_ops, directory_copies_trace_only_the_top_folder)
{
    put("s/top.txt", "t");
    put("s/sub/deep.txt", "d");
    std::filesystem::create_directories(host("d1"));
    setup::action_log flat;
    // Without subfolders only top.txt is copied, and d1\sub is not made.
    EXPECT_TRUE(setup::action_log_copy_dir(flat, u"C:\\s", u"C:\\d1", u"*", false, true));
    EXPECT_EQ(of(flat), (records{{2, {u"C:\\s\\top.txt", u"C:\\d1\\top.txt"}}}));
    EXPECT_EQ(trace, "Copied C:\\s\\top.txt to C:\\d1\\top.txt\n");
    EXPECT_FALSE(exists("d1/sub"));

    trace.clear();
    std::filesystem::create_directories(host("d2"));
    setup::action_log deep;
    // The closing backslash on the source must not be doubled: the trace shows C:\s\top.txt as
    // before.
    EXPECT_TRUE(setup::action_log_copy_dir(deep, u"C:\\s\\", u"C:\\d2", u"*", true, true));
    EXPECT_EQ(get("d2/sub/deep.txt"), "d");
    EXPECT_EQ(trace, "Copied C:\\s\\top.txt to C:\\d2\\top.txt\n");
    // Two files and the folder d2\sub. The copy of deep.txt is recorded like the other although
    // the trace does not mention it, so the undo misses nothing.
    EXPECT_EQ(deep.records.size(), 3u);
    // A source folder that does not exist counts as one with nothing to copy.
    EXPECT_TRUE(setup::action_log_copy_dir(deep, u"C:\\none", u"C:\\d2", u"*", true, true));
}

TEST_F(recorded_ops, links_and_program_groups)
{
    put("Program Files/K/k.exe", "MZ");
    setup::action_log log;
    std::u16string folder;
    // The caller gets the group's full folder for placing links in it, while the record keeps just
    // the group's name. A link's record, in contrast, holds its full path.
    ASSERT_TRUE(setup::action_log_create_program_group(log, u"Korvalune", &folder));
    EXPECT_EQ(folder, u"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Korvalune");
    EXPECT_TRUE(setup::action_log_create_program_group(log, u"Korvalune", nullptr));   // existing counts
    const std::u16string link = folder + u"\\Korvalune.lnk";
    ASSERT_TRUE(setup::action_log_create_file_link(log, link, u"-show", u"C:\\Program Files\\K", u"Status",
                                                   u"C:\\Program Files\\K\\k.exe", u"C:\\Program Files\\K\\k.exe", 1));
    EXPECT_EQ(of(log), (records{{6, {u"Korvalune"}}, {6, {u"Korvalune"}}, {7, {link}}}));
    // Read back from the file's bytes with the tests' own reader, so each field is checked as
    // stored on disk.
    auto read = read_lnk(host("ProgramData/Microsoft/Windows/Start Menu/Programs/Korvalune/Korvalune.lnk"));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->local_path, "C:\\Program Files\\K\\k.exe");
    EXPECT_EQ(read->arguments, "-show");
    EXPECT_EQ(read->working_directory, "C:\\Program Files\\K");
    EXPECT_EQ(read->description, "Status");
    EXPECT_EQ(read->icon_location, "C:\\Program Files\\K\\k.exe");
    EXPECT_EQ(read->icon_index, 1u);

    // The link's folder is missing and is not made for it. This failure and that of the nested
    // group below leave the count at three records.
    EXPECT_FALSE(setup::action_log_create_file_link(log, u"C:\\no\\such\\dir\\x.lnk", u"", u"", u"", u"C:\\k.exe",
                                                    u"", 0));
    EXPECT_EQ(log.last_error_message, u"File link could not be created.");
    EXPECT_NE(trace.find("Creating file link C:\\no\\such\\dir\\x.lnk to C:\\k.exe failed.\n"), std::string::npos);
    EXPECT_FALSE(setup::action_log_create_program_group(log, u"a\\b\\c", nullptr));
    EXPECT_EQ(log.last_error_message, u"Program group could not be created.");
    EXPECT_NE(trace.find("Creating program group a\\b\\c failed.\n"), std::string::npos);
    EXPECT_EQ(log.records.size(), 3u);
}

}  // namespace
