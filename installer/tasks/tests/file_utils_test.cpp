// file_utils_test.cpp: the installer's file helpers on a fresh machine root:
// byte strings across read windows, the directory walk, folder deletion
// with a held file, free names, write checks, volumes and the disk flush.
#include "installer/tasks/file_utils.h"

#include <gtest/gtest.h>

#include "common/file/file_hnd.h"
#include "common/registry/winreg_key.h"
#include "installer/tasks/tests/setup_fixture.h"
#include "platform/shell/shell_file_operation.h"
#include "platform/win32/file/error_map.h"

namespace {

using file_utils = setup_fixture;

// Drives the installer's file helpers through Windows-style paths while the test prepares and
// inspects the same files through host paths. Each test builds its own small tree, calls a helper,
// then checks the return value together with what is left on disk, in the registry or in the
// collected error text. Files that cannot be deleted or written are produced by holding a handle
// with narrow sharing, so the moment that handle is opened and closed matters.
TEST_F(file_utils, file_contains_reads_across_windows)
{
    // Each replacement has the length of the text it overwrites, so the file stays 20000 bytes and
    // the offsets hold. BORDERLINE covers bytes 4090 to 4099: six before the 4096 boundary and
    // four after it.
    std::string data(20000, 'x');
    data.replace(4090, 10, "BORDERLINE");   // crosses byte 4096
    data.replace(15000, 4, "FAR!");          // beyond the first two windows
    data.replace(100, 5, "START");
    put("f.bin", data);
    struct row {
        std::vector<std::string> strings;
        bool found;
    };
    // Every string must be present, in whatever order they are given. An empty list and a list
    // holding an empty string both give false. The 4096 x's fill the buffer exactly; the first run
    // that long starts at byte 4100, so the match lies outside the first window.
    const row rows[] = {
        {{"BORDERLINE"}, true},
        {{"FAR!", "START", "BORDERLINE"}, true},
        {{"START", "absent"}, false},
        {{}, false},
        {{"START", ""}, false},
        {{std::string(4096, 'x')}, true},
    };
    for (const row& r : rows)
        EXPECT_EQ(setup::file_contains(u"C:\\f.bin", r.strings), r.found) << r.strings.size();
    EXPECT_FALSE(setup::file_contains(u"C:\\missing.bin", {"x"}));
    // Checked before the oversized search, to show that a missing file gives false without an
    // error line.
    EXPECT_TRUE(errors.empty());
    // One byte longer than the buffer could never fit in a window, so the search is refused with
    // an error.
    EXPECT_FALSE(setup::file_contains(u"C:\\f.bin", {std::string(4097, 'x')}));
    EXPECT_EQ(errors, "ERROR in file_contains(): max_substr_len (4097) > bufsize (4096).\n");
}

TEST_F(file_utils, walk_visits_directories_before_their_entries_and_goes_on_after_a_false)
{
    std::vector<std::u16string> seen;
    // The answer false for b.txt must turn the walk's final result false without ending the walk;
    // the other names return true.
    auto record = [&](const std::u16string& dir, const win::win32_find_data& e) {
        seen.push_back(dir + e.file_name);
        return std::u16string(e.file_name) != u"b.txt";
    };
    // A folder that cannot be listed gives false, while the empty one below gives true; neither
    // calls the callback.
    EXPECT_FALSE(setup::walk_dir_files(u"C:\\missing\\*", record, true));
    EXPECT_TRUE(seen.empty());
    std::filesystem::create_directories(host("w/empty"));
    EXPECT_TRUE(setup::walk_dir_files(u"C:\\w\\empty\\*", record, true));
    EXPECT_TRUE(seen.empty());

    put("w/a.txt", "a");
    put("w/sub/b.txt", "b");
    put("w/sub/.hidden", "c");
    EXPECT_FALSE(setup::walk_dir_files(u"C:\\w\\*", record, true));   // b.txt answered false
    // The order in which a folder lists its entries is not fixed, so the names are sorted before
    // comparing.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::u16string>{u"C:\\w\\a.txt", u"C:\\w\\empty", u"C:\\w\\sub",
                                                 u"C:\\w\\sub\\.hidden", u"C:\\w\\sub\\b.txt"}));
    seen.clear();
    // Without recursion the callback sees a.txt, empty and sub. It never reaches b.txt, so the
    // result is true this time.
    EXPECT_TRUE(setup::walk_dir_files(u"C:\\w\\*", record, false));
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_TRUE(setup::decrypt_dir_files(u"C:\\w\\*", true));   // nothing is encrypted: untouched
    EXPECT_EQ(get("w/sub/b.txt"), "b");
}

TEST_F(file_utils, delete_dir_files_leaves_subfolders_and_schedules_held_files)
{
    put("d/one.txt", "1");
    put("d/sub/two.txt", "2");
    setup::delete_dir_files(u"C:\\d");
    EXPECT_FALSE(exists("d/one.txt"));
    EXPECT_TRUE(exists("d/sub/two.txt"));   // not entered, so the folder stays

    put("e/held.txt", "h");
    // The handle shares reading but not deletion, so the delete fails while it is open. It must
    // stay open across the call and is closed before the checks.
    win::handle held = win::create_file_w(u"C:\\e\\held.txt", win::generic_read, win::file_share_read, nullptr,
                                          win::open_existing, 0, nullptr);
    ASSERT_NE(held, win::invalid_handle_value);
    setup::delete_dir_files(u"C:\\e\\");
    win::close_handle(held);
    EXPECT_TRUE(exists("e/held.txt"));
    cl::winreg_key key;
    ASSERT_TRUE(cl::winreg_open(key, u"SYSTEM\\CurrentControlSet\\Control\\Session Manager", win::hkey_local_machine,
                                win::key_read));
    uint8_t data[512] = {};
    uint32_t size = sizeof data, type = 0;
    ASSERT_TRUE(cl::winreg_query_raw(key, u"PendingFileRenameOperations", data, &size, &type));
    EXPECT_EQ(type, win::reg_multi_sz);
    // The value holds pairs of source and target. An empty target asks for deletion at the next
    // start, so the source's terminator is followed by an empty string and the NUL that ends the
    // list. The NULs are appended one by one because a literal with embedded ones would be cut at
    // the first.
    const std::u16string expected = std::u16string(u"\\??\\C:\\e\\held.txt") + u'\0' + u'\0' + u'\0';
    // The size comes back in bytes; half of it is the count of 16-bit characters, terminators
    // included.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(data), size / 2), expected);

    put("t/x/y.txt", "y");
    EXPECT_TRUE(setup::delete_dir_tree(u"C:\\t"));
    EXPECT_FALSE(exists("t"));
    // The tree is already gone, and deleting a missing one reports false.
    EXPECT_FALSE(setup::delete_dir_tree(u"C:\\t"));
}

TEST_F(file_utils, temp_file_name_takes_the_first_free_name_and_leaves_no_tmp_file)
{
    put("s/setup.exe", "old");
    put("s/setup1.exe", "old");
    // setup.exe and setup1.exe are taken, so the counter moves on to 2. The name is returned with
    // its file already created, which is why three files are counted below.
    EXPECT_EQ(setup::temp_file_name(u"C:\\s", u"setup", u".exe"), u"C:\\s\\setup2.exe");
    EXPECT_EQ(get("s/setup2.exe"), "");
    EXPECT_EQ(get("s/setup.exe"), "old");
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(host("s"))) {
        ++files;
        EXPECT_NE(e.path().filename().string().substr(0, 3), "tmp");
    }
    EXPECT_EQ(files, 3u);
    // A folder that does not exist gives an empty name.
    EXPECT_EQ(setup::temp_file_name(u"C:\\nowhere", u"setup", u".exe"), u"");
}

TEST_F(file_utils, random_name_source_follows_the_two_generators)
{
    // For this seed A starts at 438462 and B at 172902. Each call moves the source on, so the four
    // values must come in this order.
    cl::seed_temp_names(123456789012ull);   // A = seed mod 714025, B = seed / 714025 mod 312500
    for (uint64_t expected : {26960381ull, 31195376ull, 23716867ull, 48175086ull})
        EXPECT_EQ(setup::random_name_value(), expected);
}

TEST_F(file_utils, write_checks_and_attributes)
{
    put("w.txt", "w");
    std::filesystem::create_directories(host("dir"));
    EXPECT_TRUE(setup::file_can_be_written(u"C:\\w.txt"));
    EXPECT_FALSE(setup::file_can_be_written(u"C:\\dir"));
    EXPECT_FALSE(setup::file_can_be_written(u"C:\\missing.txt"));
    // The reader does not share writing, so a request for write access fails until the handle is
    // closed.
    win::handle held = win::create_file_w(u"C:\\w.txt", win::generic_read, win::file_share_read, nullptr,
                                          win::open_existing, 0, nullptr);
    EXPECT_FALSE(setup::file_can_be_written(u"C:\\w.txt"));
    win::close_handle(held);

    ASSERT_TRUE(win::set_file_attributes_w(u"C:\\w.txt", win::file_attribute_readonly));
    EXPECT_FALSE(setup::file_can_be_written(u"C:\\w.txt"));
    // Clears the read-only attribute; the same question that was just answered with false is then
    // answered with true.
    EXPECT_TRUE(setup::make_file_writable(u"C:\\w.txt"));
    EXPECT_TRUE(setup::file_can_be_written(u"C:\\w.txt"));
    EXPECT_FALSE(setup::make_file_writable(u"C:\\missing.txt"));
}

TEST_F(file_utils, folders_of_the_machine)
{
    EXPECT_EQ(setup::temp_dir().back(), u'\\');
    const std::u16string windows = setup::system_root_dir();
    EXPECT_EQ(windows, u"C:\\Windows\\");
    EXPECT_TRUE(errors.empty()) << errors;

    EXPECT_TRUE(win::get_volume_information_w(u"C:\\", nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0));
    // The device spelling with a lower-case letter must reach the same volume as the plain root
    // path.
    EXPECT_TRUE(win::get_volume_information_w(u"\\\\.\\c:\\", nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0));
    EXPECT_FALSE(win::get_volume_information_w(u"Q:\\", nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0));
    // Flushing needs a handle with write access, and a mounted volume is opened with both read and
    // write sharing because others have it in use.
    win::handle volume = win::create_file_w(u"\\\\.\\C:", win::file_write_data,
                                            win::file_share_read | win::file_share_write, nullptr, win::open_existing,
                                            0, nullptr);
    ASSERT_NE(volume, win::invalid_handle_value);
    EXPECT_TRUE(win::flush_file_buffers(volume));
    win::close_handle(volume);
    // Nothing is returned to check here; the call has to come back.
    setup::flush_disks();
}

}  // namespace
