// folders_test.cpp: the programs' folders and file chores: program-data and
// profile folders, folder chains, the install directory in the registry,
// stubborn deletes, whole-file reads, listings, writable folders, rewrites
// through the temporary folder and time stamps.
#include "common/file/folders.h"

#include <gtest/gtest.h>

#if !KORVALUNE_KERNEL
#include "common/file/file_hnd.h"
#include "common/file/files.h"
#include "common/file/tests/file_fixture.h"
#include "platform/machine/root.h"
#include "platform/nt/clock.h"

namespace {

using folders_test = file_fixture;

TEST_F(folders_test, program_data_folder_is_made_once_under_the_brand)
{
    std::u16string dir = cl::program_data_dir(u"Korvalune");
    EXPECT_EQ(dir, u"C:\\ProgramData\\Tumo\\Korvalune\\");
    EXPECT_TRUE(std::filesystem::is_directory(host("ProgramData/Tumo/Korvalune")));
    EXPECT_EQ(cl::program_data_dir(u"Korvalune"), dir);
    EXPECT_EQ(cl::known_folder_path(win::folderid_windows), u"C:\\Windows\\");
}

TEST_F(folders_test, folder_chains_are_made_from_the_first_missing_part)
{
    std::filesystem::create_directories(host("t"));
    EXPECT_TRUE(cl::create_directories(u"C:\\t\\a\\b"));
    EXPECT_TRUE(std::filesystem::is_directory(host("t/a/b")));
    // Existing folders count as success, and a trailing backslash does not ask for another,
    // nameless part.
    EXPECT_TRUE(cl::create_directories(u"C:\\t\\a\\b\\"));   // nothing left to make
    // An ordinary file in the middle of the chain cannot hold a folder, so the call has to fail
    // instead of skipping over it.
    put("t/file", "");
    EXPECT_FALSE(cl::create_directories(u"C:\\t\\file\\c"));
    EXPECT_FALSE(cl::create_directories(u"C:\\..\\..\\escape"));
}

TEST_F(folders_test, every_visible_profile_has_its_application_data_folder)
{
    std::u16string user = machine::user_name();
    std::string user8(user.begin(), user.end());
    // Ann is the one extra profile that should be listed. Public and Default are visible folders
    // yet are left out, Admin2 drops out once it is hidden, and notes.txt is no folder at all.
    for (const char* p : {"Users/Ann", "Users/Public", "Users/Admin2", "Users/Default"})
        std::filesystem::create_directories(host(p));
    put("Users/notes.txt", "");
    ASSERT_TRUE(win::set_file_attributes_w(u"C:\\Users\\Admin2", win::file_attribute_hidden));
    // The current user's folder comes first, ahead of the others. Ann's path is expected although
    // the test makes only her bare profile folder, without AppData\Local.
    std::vector<std::u16string> dirs = cl::all_local_appdata_dirs();
    EXPECT_EQ(dirs, (std::vector<std::u16string>{u"C:\\Users\\" + user + u"\\AppData\\Local\\",
                                                 u"C:\\Users\\Ann\\AppData\\Local\\"}));
}

TEST_F(folders_test, install_dir_round_trip_through_the_product_key)
{
    std::u16string dir;
    // Before anything is written the lookup must fail and leave the output empty.
    EXPECT_FALSE(cl::get_install_dir(u"Korvalune", dir));
    EXPECT_TRUE(dir.empty());
    EXPECT_TRUE(cl::reg_write_install_dir(u"Korvalune", u"SYSTEM\\CurrentControlSet\\Services\\Korvalune",
                                          u"C:\\Program Files\\Korvalune"));
    // The lookup uses another letter case than the write, since registry key names ignore case.
    // The folder was stored without a trailing backslash and comes back with one, so callers can
    // append a file name directly.
    EXPECT_TRUE(cl::get_install_dir(u"korvalune", dir));
    EXPECT_EQ(dir, u"C:\\Program Files\\Korvalune\\");
    EXPECT_EQ(cl::brand_reg_path(u"Korvalune"), u"Software\\Tumo\\Korvalune");
}

TEST_F(folders_test, stubborn_files_are_deleted_unless_in_use)
{
    put("ro.txt", "x");
    // Windows refuses to delete a read-only file, so the helper must get past the attribute first.
    ASSERT_TRUE(win::set_file_attributes_w(u"C:\\ro.txt", win::file_attribute_readonly));
    EXPECT_TRUE(cl::delete_file_force(u"C:\\ro.txt"));
    EXPECT_FALSE(std::filesystem::exists(host("ro.txt")));
    // The goal is that the file is gone, so a missing one counts as deleted.
    EXPECT_TRUE(cl::delete_file_force(u"C:\\missing.txt"));
    put("held.txt", "x");
    cl::file_hnd holder;
    // This share value admits other readers and writers but not deletion. That is why the delete
    // fails while the readability check further down succeeds.
    ASSERT_TRUE(holder.open(u"C:\\held.txt", cl::open_read, cl::share_read_write));
    EXPECT_FALSE(cl::delete_file_force(u"C:\\held.txt"));
    EXPECT_TRUE(cl::file_exists(u"C:\\held.txt"));
    // A folder does not count as an existing file.
    EXPECT_FALSE(cl::file_exists(u"C:\\Windows"));
    EXPECT_TRUE(cl::file_is_readable(u"C:\\held.txt"));
}

TEST_F(folders_test, whole_files_are_read_up_to_their_limit)
{
    put("ten.bin", "0123456789");
    put("eleven.bin", "0123456789A");
    std::string out = "untouched";
    // The limit is inclusive: 11 bytes against a limit of 10 fail and leave the output string
    // alone, while exactly 10 bytes are read.
    EXPECT_FALSE(cl::read_file(u"C:\\eleven.bin", out, 10));
    EXPECT_EQ(out, "untouched");
    EXPECT_TRUE(cl::read_file(u"C:\\ten.bin", out, 10));
    EXPECT_EQ(out, "0123456789");
    EXPECT_FALSE(cl::read_file(u"C:\\none.bin", out, 10));
}

TEST_F(folders_test, listings_writable_folders_and_temporary_files)
{
    // The entry put in beforehand shows that a search without matches leaves the caller's list as
    // it was.
    std::vector<std::u16string> names{u"kept"};
    EXPECT_FALSE(cl::find_files(names, u"C:\\Windows\\*.none", nullptr));
    EXPECT_EQ(names, std::vector<std::u16string>{u"kept"});
    put("Windows/a.dll", "");
    put("Windows/b.exe", "");
    names.clear();
    // The pattern also matches folders. The callback returns true for entries to keep, so just the
    // two files remain.
    EXPECT_TRUE(cl::find_files(names, u"C:\\Windows\\*",
                               [](const win::win32_find_data& d) { return !(d.file_attributes & win::file_attribute_directory); }));
    EXPECT_EQ(names, (std::vector<std::u16string>{u"a.dll", u"b.exe"}));

    EXPECT_TRUE(cl::dir_is_writable(u"C:\\ProgramData"));
    // Probing for write access must leave nothing behind. This has to be checked before
    // temp_file_in_dir below puts a file into the same folder.
    EXPECT_TRUE(std::filesystem::is_empty(host("ProgramData")));
    EXPECT_FALSE(cl::dir_is_writable(u"C:\\no folder"));

    std::u16string temp = cl::temp_file_in_dir(u"C:\\ProgramData");
    EXPECT_EQ(temp.rfind(u"C:\\ProgramData\\tmp", 0), 0u);
    // The helper creates the file as well as choosing its name, which reserves the name for the
    // caller.
    EXPECT_TRUE(cl::file_exists(temp));
    EXPECT_EQ(cl::temp_file_in_dir(u"C:\\no folder"), u"");
}

TEST_F(folders_test, a_file_is_rewritten_through_the_temporary_folder)
{
    put("prog.exe", "image");
    ASSERT_TRUE(win::set_file_attributes_w(u"C:\\prog.exe", win::file_attribute_readonly));
    // The read-only attribute must not stop the rewrite, and the contents have to survive the trip
    // out and back.
    EXPECT_TRUE(cl::recreate_file_via_temp(u"C:\\prog.exe", 0));
    EXPECT_EQ(get("prog.exe"), "image");
    // With no file there is nothing to rewrite, and that counts as success.
    EXPECT_TRUE(cl::recreate_file_via_temp(u"C:\\absent.exe", 0));
    cl::file_hnd holder;   // held without write sharing: the copy back fails at once
    ASSERT_TRUE(holder.open(u"C:\\prog.exe", cl::open_read, cl::share_read));
    EXPECT_FALSE(cl::recreate_file_via_temp(u"C:\\prog.exe", 0));
}

TEST_F(folders_test, time_stamps_follow_touches)
{
    put("stamp.txt", "");
    cl::packed_time before, after;
    ASSERT_TRUE(cl::file_time_stamp(u"C:\\stamp.txt", before, true));
    // The fake clock has to be in place before the touch, which takes its time from it. The extra
    // 400 ms show that this stamp keeps milliseconds, unlike the driver's nt_get_file_time, which
    // stops at whole seconds.
    nt::fake_clock clock(nt::fake_clock::default_start + 400 * nt::units_per_ms);   // 2026-01-01 00:00:00.400
    cl::touch_file(u"C:\\stamp.txt");
    ASSERT_TRUE(cl::file_time_stamp(u"C:\\stamp.txt", after, true));
    EXPECT_EQ(after.year(), 2026u);
    EXPECT_EQ(after.month(), 1u);
    EXPECT_EQ(after.millisecond(), 400u);
    EXPECT_FALSE(cl::file_time_stamp(u"C:\\none.txt", after, true));
}

}  // namespace
#endif
