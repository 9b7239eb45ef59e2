// win_file_test.cpp: Win32 files over the native ones: dispositions and
// their last errors, reads at the end, pointers, moves and copies, finds,
// known folders and temporary names, deletes and copies on a full disk.
#include "platform/win32/file/file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/machine/test_root.h"
#include "platform/machine/tests/small_file_system.h"
#include "platform/win32/file/drives.h"
#include "platform/win32/file/error_map.h"
#include "platform/win32/file/folders.h"

namespace {

// Gives each test its own machine root, since GoogleTest builds a new fixture object per test.
// Drive C is the folder "c" below that root, so a test can lay files out or look at them through
// the host path, past the Win32 calls it checks.
struct win_file : ::testing::Test {
    machine::test_root root;
    std::filesystem::path host(const std::string& rel) { return root.path() / "c" / rel; }
    // Reads the bytes as stored, without text conversion. A file that is missing gives an empty
    // string, so an empty result does not prove that the file is there.
    std::string read_host(const std::string& rel)
    {
        std::ifstream in(host(rel), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(win_file, dispositions_report_their_outcome_in_the_last_error)
{
    // One call of create_file_w: whether the file is there beforehand, whether a handle comes
    // back, and the last error. The error is checked on success too, because create_always and
    // open_always give a valid handle and still report error_already_exists when the file was
    // there.
    struct row {
        uint32_t disposition;
        bool exists;
        bool opens;
        uint32_t error;
    };
    const row rows[] = {
        {win::create_new, false, true, win::error_success},
        {win::create_new, true, false, win::error_file_exists},
        {win::create_always, true, true, win::error_already_exists},
        {win::create_always, false, true, win::error_success},
        {win::open_always, true, true, win::error_already_exists},
        {win::open_always, false, true, win::error_success},
        {win::open_existing, false, false, win::error_file_not_found},
        {win::truncate_existing, false, false, win::error_file_not_found},
        {win::truncate_existing, true, true, win::error_success},
    };
    for (const row& r : rows) {
        // Takes away what the previous row left, so that "exists" alone decides the start. The
        // result is ignored because in the first row there is nothing to delete.
        win::delete_file_w(u"C:\\w.txt");
        // The temporary stream closes at the end of the statement, so "old" is written and the
        // host file closed before create_file_w runs.
        if (r.exists) std::ofstream(host("w.txt")) << "old";
        win::handle h = win::create_file_w(u"C:\\w.txt", win::generic_write, 0, nullptr, r.disposition,
                                           win::file_attribute_normal, nullptr);
        EXPECT_EQ(h != win::invalid_handle_value, r.opens) << r.disposition << " " << r.exists;
        // Checked ahead of close_handle, so the value is the one create_file_w left.
        EXPECT_EQ(win::get_last_error(), r.error) << r.disposition << " " << r.exists;
        if (h != win::invalid_handle_value) win::close_handle(h);
    }
    // A missing folder on the way is told apart from a missing file: error_path_not_found here,
    // error_file_not_found in the open_existing row above.
    EXPECT_EQ(win::create_file_w(u"C:\\nofolder\\w.txt", win::generic_write, 0, nullptr, win::create_new, 0, nullptr),
              win::invalid_handle_value);
    EXPECT_EQ(win::get_last_error(), win::error_path_not_found);
}

TEST_F(win_file, reads_end_with_zero_bytes_and_pointers_move)
{
    win::handle h = win::create_file_w(u"C:\\p.bin", win::generic_read | win::generic_write, 0, nullptr,
                                       win::create_new, 0, nullptr);
    ASSERT_NE(h, win::invalid_handle_value);
    uint32_t n = 0;
    ASSERT_TRUE(win::write_file(h, "0123456789", 10, &n, nullptr));
    EXPECT_EQ(n, 10u);
    char buf[8];
    // The write left the pointer at 10, the end of the file. Reading there succeeds with a count
    // of 0; it is not an error.
    EXPECT_TRUE(win::read_file(h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(n, 0u);
    // Counted from the end: 10 - 4 = 6. The next read asks for 8 bytes and gets the 4 that remain.
    EXPECT_EQ(win::set_file_pointer(h, -4, nullptr, win::file_end), 6u);
    EXPECT_TRUE(win::read_file(h, buf, sizeof buf, &n, nullptr));
    // The buffer has no ending NUL, so the count from the read sets the string's length.
    EXPECT_EQ(std::string(buf, n), "6789");
    // The pointer is at 10 after the read, so -20 would lead to -10, which is refused.
    EXPECT_EQ(win::set_file_pointer(h, -20, nullptr, win::file_current), win::invalid_set_file_pointer);
    EXPECT_EQ(win::get_last_error(), win::error_negative_seek);
    int64_t pos = 0;
    EXPECT_TRUE(win::set_file_pointer_ex(h, 3, &pos, win::file_begin));
    // The file is cut at the current pointer, so the move to 3 has to come first; the size then
    // drops from 10 to 3.
    EXPECT_TRUE(win::set_end_of_file(h));
    int64_t size = 0;
    EXPECT_TRUE(win::get_file_size_ex(h, &size));
    EXPECT_EQ(size, 3);
    win::close_handle(h);
    // No handle is opened after the close, so the old value cannot stand for a newer object.
    EXPECT_FALSE(win::read_file(h, buf, 1, &n, nullptr));
    EXPECT_EQ(win::get_last_error(), win::error_invalid_handle);
}

TEST_F(win_file, a_second_writer_meets_the_sharing_violation)
{
    // This handle lets others read but neither write nor delete, which is what the open and the
    // delete below run into.
    win::handle a = win::create_file_w(u"C:\\ProgramData\\settings.ini", win::generic_read | win::generic_write,
                                       win::file_share_read, nullptr, win::open_always, 0, nullptr);
    ASSERT_NE(a, win::invalid_handle_value);
    // The name is spelled in capitals on purpose: the sharing check has to see the same file
    // whatever the case of the path.
    EXPECT_EQ(win::create_file_w(u"C:\\ProgramData\\SETTINGS.INI", win::generic_write, win::file_share_read, nullptr,
                                 win::open_existing, 0, nullptr),
              win::invalid_handle_value);
    EXPECT_EQ(win::get_last_error(), win::error_sharing_violation);
    EXPECT_FALSE(win::delete_file_w(u"C:\\ProgramData\\settings.ini"));
    EXPECT_EQ(win::get_last_error(), win::error_sharing_violation);
    win::close_handle(a);
    // The same delete passes once the handle is closed, so the open handle was the only thing in
    // its way.
    EXPECT_TRUE(win::delete_file_w(u"C:\\ProgramData\\settings.ini"));
}

TEST_F(win_file, moves_copies_and_attributes)
{
    std::ofstream(host("m1.txt")) << "one";
    std::ofstream(host("m2.txt")) << "two";
    // Without the replace flag an existing target stops the move, and both files must stay for the
    // next call, which replaces m2.txt with the content of m1.txt.
    EXPECT_FALSE(win::move_file_ex_w(u"C:\\m1.txt", u"C:\\m2.txt", 0));
    EXPECT_EQ(win::get_last_error(), win::error_already_exists);
    EXPECT_TRUE(win::move_file_ex_w(u"C:\\m1.txt", u"C:\\m2.txt", win::movefile_replace_existing));
    EXPECT_EQ(read_host("m2.txt"), "one");
    // The last argument forbids an existing target, and here the source is its own target. The
    // next copy has the same flag and passes because m3.txt is new.
    EXPECT_FALSE(win::copy_file_w(u"C:\\m2.txt", u"C:\\m2.txt", true));
    EXPECT_TRUE(win::copy_file_w(u"C:\\m2.txt", u"C:\\m3.txt", true));
    EXPECT_EQ(read_host("m3.txt"), "one");
    EXPECT_TRUE(win::set_file_attributes_w(u"C:\\m3.txt", win::file_attribute_readonly));
    // Masked, because other attribute bits may be set beside the read-only one.
    EXPECT_EQ(win::get_file_attributes_w(u"C:\\m3.txt") & win::file_attribute_readonly, win::file_attribute_readonly);
    // The read-only attribute blocks the delete with error_access_denied, not with the sharing
    // violation that an open handle causes.
    EXPECT_FALSE(win::delete_file_w(u"C:\\m3.txt"));
    EXPECT_EQ(win::get_last_error(), win::error_access_denied);
    EXPECT_EQ(win::get_file_attributes_w(u"C:\\nothing"), win::invalid_file_attributes);
    EXPECT_EQ(win::get_last_error(), win::error_file_not_found);
    EXPECT_EQ(win::get_file_attributes_w(u"C:\\Windows") & win::file_attribute_directory,
              win::file_attribute_directory);
}

TEST_F(win_file, finds_and_folders)
{
    ASSERT_TRUE(win::create_directory_w(u"C:\\f", nullptr));
    EXPECT_FALSE(win::create_directory_w(u"C:\\f", nullptr));
    EXPECT_EQ(win::get_last_error(), win::error_already_exists);
    // Writing an empty text only creates the file; the finds below need names, not content.
    std::ofstream(host("f/a.log")) << "";
    // The capital extension checks two things: "*.log" matches without regard to case, and the
    // name comes back spelled as it is stored.
    std::ofstream(host("f/b.LOG")) << "";
    std::ofstream(host("f/c.txt")) << "";
    win::win32_find_data d;
    win::handle h = win::find_first_file_w(u"C:\\f\\*.log", &d);
    ASSERT_NE(h, win::invalid_find_handle);
    // find_first_file_w already delivers the first match, so it goes into the list before the loop
    // asks for the next one.
    std::vector<std::u16string> names{d.file_name};
    while (win::find_next_file_w(h, &d)) names.emplace_back(d.file_name);
    // Tells a finished listing from one that broke off, and is read before find_close is called.
    EXPECT_EQ(win::get_last_error(), win::error_no_more_files);
    win::find_close(h);
    EXPECT_EQ(names, (std::vector<std::u16string>{u"a.log", u"b.LOG"}));
    // A folder without a match gives error_file_not_found, while a folder that does not exist
    // gives error_path_not_found below.
    EXPECT_EQ(win::find_first_file_w(u"C:\\f\\*.none", &d), win::invalid_find_handle);
    EXPECT_EQ(win::get_last_error(), win::error_file_not_found);
    EXPECT_EQ(win::find_first_file_w(u"C:\\nofolder\\*", &d), win::invalid_find_handle);
    EXPECT_EQ(win::get_last_error(), win::error_path_not_found);
    // The three files are still inside, so the folder must be refused and kept.
    EXPECT_FALSE(win::remove_directory_w(u"C:\\f"));
    EXPECT_EQ(win::get_last_error(), win::error_dir_not_empty);
}

// A drive's root lists its folders without "." and "..", as a folder
// browser shows them, and stays as it is: nothing makes, writes or removes
// a drive through its root.
TEST_F(win_file, a_drive_root_is_listed_and_kept)
{
    // A folder with a letter's name below the root is a drive, so this makes an empty drive D.
    std::filesystem::create_directories(root.path() / "d");
    win::win32_find_data d;
    win::handle h = win::find_first_file_w(u"C:\\*", &d);
    ASSERT_NE(h, win::invalid_find_handle) << win::get_last_error();
    std::vector<std::u16string> names{d.file_name};
    while (win::find_next_file_w(h, &d)) names.emplace_back(d.file_name);
    win::find_close(h);
    EXPECT_NE(std::find(names.begin(), names.end(), u"Windows"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), u"."), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), u".."), names.end());
    EXPECT_EQ(win::find_first_file_w(u"D:\\*", &d), win::invalid_find_handle) << "an empty drive";
    EXPECT_EQ(win::get_last_error(), win::error_file_not_found);

    // The host folder is empty, so a plain directory removal could succeed; the refusal has to
    // come from its being a drive root.
    EXPECT_FALSE(win::remove_directory_w(u"D:\\"));
    EXPECT_FALSE(win::create_directory_w(u"Q:\\", nullptr));
    // file_flag_backup_semantics is the flag that lets Windows open a directory at all, so the
    // call asks for write access to the root in the form most likely to be granted.
    EXPECT_EQ(win::create_file_w(u"C:\\", win::generic_write, 0, nullptr, win::open_existing,
                                 win::file_flag_backup_semantics, nullptr),
              win::invalid_handle_value);
    // Looks at the host folders themselves, as a call could report failure and still have changed
    // something.
    EXPECT_TRUE(std::filesystem::is_directory(root.path() / "d"));
    EXPECT_FALSE(std::filesystem::exists(root.path() / "q"));
}

TEST_F(win_file, known_folders_and_temporary_names)
{
    std::u16string path;
    ASSERT_EQ(win::sh_get_known_folder_path(win::folderid_program_data, 0, nullptr, path), win::s_ok);
    EXPECT_EQ(path, u"C:\\ProgramData");
    ASSERT_EQ(win::sh_get_known_folder_path(win::folderid_local_app_data, 0, nullptr, path), win::s_ok);
    // rfind with position 0 tests for a prefix. Only the prefix is compared, since the rest of the
    // path depends on the user's name.
    EXPECT_EQ(path.rfind(u"C:\\Users\\", 0), 0u);
    // A made-up identifier that matches no known folder.
    EXPECT_EQ(win::sh_get_known_folder_path(win::known_folder_id{1, 2, 3, {}}, 0, nullptr, path), win::e_invalidarg);

    char16_t temp[win::max_path];
    uint32_t n = win::get_temp_path_w(win::max_path, temp);
    ASSERT_GT(n, 0u);
    // The count leaves out the ending NUL, so temp[n - 1] is the last character, and it must be
    // the backslash.
    EXPECT_EQ(temp[n - 1], u'\\');
    EXPECT_EQ(win::get_temp_path_w(3, temp), n + 1);   // too small: the size needed
    char16_t name1[win::max_path], name2[win::max_path];
    // The folder is given once without and once with an ending backslash, and both forms have to
    // work. The 0 asks the function to pick a unique number itself and to create the file.
    ASSERT_NE(win::get_temp_file_name_w(u"C:\\ProgramData", u"tmpfile", 0, name1), 0u);
    ASSERT_NE(win::get_temp_file_name_w(u"C:\\ProgramData\\", u"tmp", 0, name2), 0u);
    EXPECT_NE(std::u16string(name1), std::u16string(name2));
    // Exactly one backslash must stand between the folder and the name, though the caller gave
    // none.
    EXPECT_EQ(std::u16string(name1).rfind(u"C:\\ProgramData\\tmp", 0), 0u);
    EXPECT_NE(win::get_file_attributes_w(name1), win::invalid_file_attributes);   // made, empty
    EXPECT_EQ(win::get_temp_file_name_w(u"C:\\nofolder", u"tmp", 0, name1), 0u);
    EXPECT_EQ(win::get_last_error(), win::error_path_not_found);
    // The test program runs from the build folder, off the machine root.
    EXPECT_EQ(win::get_module_file_name_w(nullptr, name1, win::max_path), 0u);
    EXPECT_EQ(win::get_last_error(), win::error_file_not_found);
}

TEST_F(win_file, links_in_the_root_reach_nothing_outside_it)
{
    // A folder off the root, reached by a link from drive C.
    const std::filesystem::path outside = root.path().string() + "-outside";
    std::filesystem::create_directories(outside);
    // The file really exists, so the refusal below cannot come from a missing file.
    std::ofstream(outside / "secret") << "s";
    std::filesystem::create_symlink(outside, host("out"));
    // A relative target is resolved from the folder that holds the link, here ROOT/c: the first
    // ".." leads to ROOT and the second to its parent, where the outside folder lies.
    std::filesystem::create_symlink("../../" + outside.filename().string(), host("rel"));
    std::filesystem::create_symlink("ProgramData", host("in"));
    // Both the absolute and the relative link are tried with reading, creating a file, creating a
    // folder and listing.
    for (const char16_t* dir : {u"C:\\out", u"C:\\rel"}) {
        const std::u16string d = dir;
        EXPECT_EQ(win::create_file_w((d + u"\\secret").c_str(), win::generic_read, 0, nullptr, win::open_existing, 0,
                                     nullptr),
                  win::invalid_handle_value);
        EXPECT_EQ(win::get_last_error(), win::error_access_denied);
        EXPECT_EQ(win::create_file_w((d + u"\\new.txt").c_str(), win::generic_write, 0, nullptr, win::create_new, 0,
                                     nullptr),
                  win::invalid_handle_value);
        EXPECT_EQ(win::get_last_error(), win::error_access_denied);
        EXPECT_FALSE(win::create_directory_w((d + u"\\sub").c_str(), nullptr));
        win::win32_find_data found;
        EXPECT_EQ(win::find_first_file_w((d + u"\\*").c_str(), &found), win::invalid_handle_value);
    }
    // Checks the host side too: the failed calls must not have left anything in the outside
    // folder.
    EXPECT_FALSE(std::filesystem::exists(outside / "new.txt"));
    EXPECT_FALSE(std::filesystem::exists(outside / "sub"));
    // A link that stays below the root leads where it points.
    win::handle h = win::create_file_w(u"C:\\in\\f.txt", win::generic_write, 0, nullptr, win::create_new, 0, nullptr);
    ASSERT_NE(h, win::invalid_handle_value);
    win::close_handle(h);
    EXPECT_TRUE(std::filesystem::exists(host("ProgramData/f.txt")));
    // The folder lies beside the root and not in it, so the test removes it itself.
    std::filesystem::remove_all(outside);
}

TEST_F(win_file, drives_are_the_root_folders_as_the_root_describes_them)
{
    std::filesystem::create_directories(root.path() / "d" / "x");
    std::filesystem::create_directories(root.path() / "e");
    // One line for each drive, with its letter in either case. C has no line and must still count
    // as a fixed drive; the 3000 for E is a bad cluster size on purpose.
    std::ofstream(root.path() / "drives") << "D type=remote cluster=4096 free=123456789\ne type=removable cluster=3000\n";
    struct row {
        const char16_t* path;
        uint32_t type;
    };
    // Paths are taken in either case and without the ending backslash. A letter without a folder
    // and a network share both have no root directory.
    for (const row& r : {row{u"C:\\", win::drive_fixed}, row{u"d:\\", win::drive_remote},
                         row{u"E:", win::drive_removable}, row{u"F:\\", win::drive_no_root_dir},
                         row{u"\\\\server\\share\\", win::drive_no_root_dir}})
        EXPECT_EQ(win::get_drive_type_w(r.path), r.type) << r.type;

    uint32_t sectors = 0, bytes = 0, free = 0, total = 0;
    ASSERT_TRUE(win::get_disk_free_space_w(u"D:\\", &sectors, &bytes, &free, &total));
    // Widened before the multiplication so that the product is not cut to 32 bits. Only the
    // product is fixed, not how it splits into sectors and bytes.
    EXPECT_EQ(uint64_t(sectors) * bytes, 4096u);
    // Free space is counted in whole clusters: 123456789 / 4096 gives 30140, and the rest is
    // dropped.
    EXPECT_EQ(free, 123456789u / 4096);
    ASSERT_TRUE(win::get_disk_free_space_w(u"E:\\", &sectors, &bytes, &free, &total));
    EXPECT_GE(uint64_t(sectors) * bytes, 512u) << "a cluster that is no power of two is not taken";
    EXPECT_FALSE(win::get_disk_free_space_w(u"F:\\", &sectors, &bytes, &free, &total));
    EXPECT_EQ(win::get_last_error(), win::error_path_not_found);

    uint64_t caller = 0, all = 0, left = 0;
    // Takes a folder below the drive, not only its root, and reports bytes, so the described value
    // comes back without rounding to clusters.
    ASSERT_TRUE(win::get_disk_free_space_ex_w(u"D:\\x\\", &caller, &all, &left));
    EXPECT_EQ(caller, 123456789u);
    EXPECT_GE(all, caller);
    // Drive D exists but the folder does not, and that alone makes the call fail.
    EXPECT_FALSE(win::get_disk_free_space_ex_w(u"D:\\missing\\", &caller, &all, &left));
}

// With no space left: a delete takes none, whether the file goes at once
// or when another handle that shares the delete closes; a copy that runs out
// fails with "disk full" and leaves no cut file behind, as the platform's
// copy removes it.
TEST(full_disk, deletes_need_no_space_and_a_failed_copy_leaves_no_cut_file)
{
    small_file_system small("4m");
    // Where the small file system cannot be set up, the test is skipped with the reason and does
    // not fail.
    if (!small.unusable().empty()) GTEST_SKIP() << "no small file system of the test's own: " << small.unusable();
    const std::filesystem::path c = small.make_root() / "c";
    std::filesystem::create_directories(c / "dir");
    // All files have to be made before fill() takes the space that is left; the 512 KiB source is
    // meant to be too big for a copy afterwards.
    std::ofstream(c / "big.bin", std::ios::binary) << std::string(512 * 1024, 'x');
    for (const char* name : {"a.txt", "held.txt", "dir/in.txt"})
        std::ofstream(c / name) << "some text";
    small.fill();

    EXPECT_FALSE(win::copy_file_w(u"C:\\big.bin", u"C:\\copy.bin", false));
    EXPECT_EQ(win::get_last_error(), win::error_disk_full);
    EXPECT_FALSE(std::filesystem::exists(c / "copy.bin"));

    EXPECT_TRUE(win::delete_file_w(u"C:\\a.txt")) << win::get_last_error();
    EXPECT_FALSE(std::filesystem::exists(c / "a.txt"));
    // Sharing the delete is what lets delete_file_w succeed while this handle is open; the file
    // then goes when the handle closes.
    win::handle held = win::create_file_w(u"C:\\held.txt", win::generic_read,
                                          win::file_share_read | win::file_share_delete, nullptr,
                                          win::open_existing, 0, nullptr);
    ASSERT_NE(held, win::invalid_handle_value);
    EXPECT_TRUE(win::delete_file_w(u"C:\\held.txt")) << win::get_last_error();
    EXPECT_TRUE(std::filesystem::exists(c / "held.txt")) << "it goes with the last handle";
    // The sharing modes would fit, so the refusal comes from the pending deletion, and the error
    // is access denied, not a sharing violation.
    EXPECT_EQ(win::create_file_w(u"C:\\held.txt", win::generic_read, win::file_share_read | win::file_share_delete,
                                 nullptr, win::open_existing, 0, nullptr),
              win::invalid_handle_value);
    EXPECT_EQ(win::get_last_error(), win::error_access_denied) << "it waits for its deletion";
    win::close_handle(held);
    EXPECT_FALSE(std::filesystem::exists(c / "held.txt"));
    // The file has to go first, because a folder that is not empty cannot be removed.
    EXPECT_TRUE(win::delete_file_w(u"C:\\dir\\in.txt")) << win::get_last_error();
    EXPECT_TRUE(win::remove_directory_w(u"C:\\dir")) << win::get_last_error();
    EXPECT_FALSE(std::filesystem::exists(c / "dir"));
    EXPECT_TRUE(win::delete_file_w(u"C:\\big.bin")) << win::get_last_error();
}

}  // namespace
