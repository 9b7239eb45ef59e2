// file_test.cpp: native files on a test machine root: dispositions, share
// modes between handles and between processes, delete-on-close, rename,
// attributes, directory listings and paths that must be refused.
#include "platform/nt/file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine/test_root.h"
#include "platform/nt/debug.h"

namespace {

using nt::status;

// Builds the chain of pointers that an open takes: the attributes point to the counted string,
// which points into the text held here. The holder has to outlive the call that uses it, and a
// copy would still point into the holder it was copied from.
struct name_holder {
    std::u16string text;
    nt::unicode_string us;
    nt::object_attributes oa;
    explicit name_holder(std::u16string_view path, nt::handle root = nullptr) : text(path)
    {
        us.buffer = text.data();
        // Lengths count bytes, not characters: C:\d.txt has 8 UTF-16 units and gives 16. No
        // terminator is counted.
        us.length = us.maximum_length = uint16_t(text.size() * 2);
        oa.object_name = &us;
        // A null root means that the path is absolute; with a directory handle the name is
        // resolved below that directory.
        oa.root_directory = root;
        oa.attributes = nt::obj_case_insensitive | nt::obj_kernel_handle;
    }
};

// Each test gets a fixture of its own and with it a fresh machine root. Files are opened through
// the native calls but prepared and checked through the host's file system, so a mistake in the
// native layer cannot hide itself.
struct file_fixture : ::testing::Test {
    machine::test_root root;

    // Opens one path with the options most tests need, a file rather than a directory and
    // synchronous transfers. Synchronize access is added to each request because the platform
    // demands it for synchronous handles. The information value is copied out after a failed open
    // too, so it means something to a caller only on success.
    status create(nt::handle& h, std::u16string_view path, uint32_t access, uint32_t share, uint32_t disposition,
                  uint32_t options = nt::file_non_directory_file | nt::file_synchronous_io_nonalert,
                  uint64_t* info = nullptr)
    {
        name_holder n(path);
        nt::io_status_block iosb;
        status st = nt::create_file(&h, access | nt::synchronize, n.oa, &iosb, nt::file_attribute_normal, share,
                                    disposition, options);
        if (info) *info = iosb.information;
        return st;
    }
    // Drive C: is the folder "c" below the machine root.
    std::filesystem::path host(const std::string& rel) { return root.path() / "c" / rel; }
    void write_host(const std::string& rel, const std::string& text)
    {
        // The temporary stream is closed at the end of the statement, so the text is on the host
        // before the next native open. Existing content is replaced; the parent folder must exist
        // already.
        std::ofstream(host(rel), std::ios::binary) << text;
    }
    std::string read_host(const std::string& rel)
    {
        // A missing file also reads as an empty string, so a test that cares about the difference
        // checks for existence separately.
        std::ifstream in(host(rel), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

// Runs each disposition against a missing and an existing file, except supersede, which is tried
// on an existing one only. The status, the reported action and what is left on the host are
// compared separately, because a refused open must also leave the disk as it was.
TEST_F(file_fixture, dispositions_create_open_and_overwrite_as_the_platform_does)
{
    struct row {
        const char* name;
        bool exists;
        uint32_t disposition;
        status expected;
        // Compared only when the open succeeds; the zeros in the failing rows are fillers.
        uint64_t information;
        const char* content_after;   // null: no file
    };
    const row rows[] = {
        {"open missing", false, nt::file_open, status::object_name_not_found, 0, nullptr},
        {"open existing", true, nt::file_open, status::success, nt::file_opened, "old"},
        {"create missing", false, nt::file_create, status::success, nt::file_created, ""},
        {"create existing", true, nt::file_create, status::object_name_collision, 0, "old"},
        {"open_if missing", false, nt::file_open_if, status::success, nt::file_created, ""},
        {"open_if existing", true, nt::file_open_if, status::success, nt::file_opened, "old"},
        {"overwrite missing", false, nt::file_overwrite, status::object_name_not_found, 0, nullptr},
        {"overwrite existing", true, nt::file_overwrite, status::success, nt::file_overwritten, ""},
        {"overwrite_if missing", false, nt::file_overwrite_if, status::success, nt::file_created, ""},
        {"overwrite_if existing", true, nt::file_overwrite_if, status::success, nt::file_overwritten, ""},
        {"supersede existing", true, nt::file_supersede, status::success, nt::file_superseded, ""},
    };
    for (const row& r : rows) {
        // Removing the file first makes the rows independent: without it, the file left by one row
        // would turn the next "missing" row into an "existing" one.
        std::filesystem::remove(host("d.txt"));
        if (r.exists) write_host("d.txt", "old");
        nt::handle h = nullptr;
        uint64_t info = 99;
        status st = create(h, u"C:\\d.txt", nt::generic_read | nt::generic_write, 0, r.disposition,
                           nt::file_non_directory_file | nt::file_synchronous_io_nonalert, &info);
        EXPECT_EQ(st, r.expected) << r.name;
        if (nt::success(st)) {
            EXPECT_EQ(info, r.information) << r.name;
            EXPECT_EQ(nt::close(h), status::success);
        }
        // Checked for failed opens too: "open missing" must not make a file, and "create existing"
        // must leave "old" in place.
        EXPECT_EQ(std::filesystem::exists(host("d.txt")), r.content_after != nullptr) << r.name;
        if (r.content_after) {
            EXPECT_EQ(read_host("d.txt"), r.content_after) << r.name;
        }
    }
}

// A second open passes only if the first handle shares the access it asks for and it shares, in
// turn, the access the first handle has. With a first open that writes and shares reading, a
// reader that shares only reading fails on the second half of the rule; once it shares writing
// too, it passes.
TEST_F(file_fixture, share_modes_decide_a_second_open)
{
    struct row {
        uint32_t first_access, first_share, second_access, second_share;
        bool allowed;
    };
    const uint32_t r = nt::file_read_data, w = nt::file_write_data, d = nt::delete_access;
    const uint32_t sr = nt::file_share_read, sw = nt::file_share_write, sd = nt::file_share_delete;
    const row rows[] = {
        {r, sr, r, sr, true},
        {r, 0, r, sr | sw, false},          // the first shares nothing
        {r, sr, w, sr | sw, false},         // writing is not shared
        {w, sr, r, sr, false},              // the second does not share the first's write
        {w, sr, r, sr | sw, true},
        {r | w, sr | sw, r | w, sr | sw, true},
        {r, sr, nt::file_read_attributes, 0, true},   // attribute access ignores share modes
        {r, sr | sw, d, sr | sw | sd, false},         // delete not shared
        {r, sr | sw | sd, d, sr | sw | sd, true},
    };
    write_host("s.txt", "x");
    for (const row& x : rows) {
        nt::handle a = nullptr, b = nullptr;
        ASSERT_EQ(create(a, u"C:\\s.txt", x.first_access, x.first_share, nt::file_open), status::success);
        status st = create(b, u"C:\\s.txt", x.second_access, x.second_share, nt::file_open);
        EXPECT_EQ(st, x.allowed ? status::success : status::sharing_violation)
            << x.first_access << "/" << x.first_share << " then " << x.second_access << "/" << x.second_share;
        // The second handle exists only where the row allows it, and both must be gone before the
        // next row, or they would take part in its decision.
        if (nt::success(st)) nt::close(b);
        nt::close(a);
    }
    nt::handle again = nullptr;   // every entry left with its handle
    // This open shares nothing, so a single read, write or delete handle left in the records by
    // the rows above would turn it into a sharing violation.
    EXPECT_EQ(create(again, u"C:\\s.txt", r | w, 0, nt::file_open), status::success);
    nt::close(again);
}

// Checks that share modes hold between processes. The parent keeps a writing handle while the
// child tries its opens, then closes it and lets the child try again; two pipes keep the two sides
// in step.
TEST_F(file_fixture, a_second_process_that_writes_gets_the_sharing_violation)
{
    nt::handle h = nullptr;
    ASSERT_EQ(create(h, u"C:\\ProgramData\\global.ini", nt::generic_read | nt::generic_write, nt::file_share_read,
                     nt::file_open_if),
              status::success);
    // One pipe tells the parent that the child's first two opens are done, the other tells the
    // child that the parent's handle is closed.
    int to_parent[2], to_child[2];
    ASSERT_EQ(::pipe(to_parent), 0);
    ASSERT_EQ(::pipe(to_child), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        nt::handle w = nullptr, r = nullptr;
        // Test expectations that fail in a forked child do not reach the parent, so each failed
        // check sets a bit and the exit code carries them: 5 would mean that the first and the
        // third check failed.
        int code = 0;
        if (create(w, u"C:\\ProgramData\\global.ini", nt::generic_write, nt::file_share_read, nt::file_open) !=
            status::sharing_violation)
            code |= 1;
        // The reader has to share writing because the parent's handle has write access; sharing
        // reading alone would be refused even though the parent shares reading.
        if (create(r, u"C:\\ProgramData\\global.ini", nt::generic_read, nt::file_share_read | nt::file_share_write,
                   nt::file_open) != status::success)
            code |= 2;
        char c;
        (void)!::write(to_parent[1], "x", 1);
        (void)!::read(to_child[0], &c, 1);   // the parent has closed its handle
        // The child's own reader is still open, but it shares writing and this open shares
        // reading, so only the parent's handle could have stood in the way.
        if (create(w, u"C:\\ProgramData\\global.ini", nt::generic_write, nt::file_share_read, nt::file_open) !=
            status::success)
            code |= 4;
        ::_exit(code);
    }
    char c;
    // Blocks until the child has finished its first two opens; closing the handle earlier would
    // let the write open succeed too soon.
    ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
    nt::close(h);
    ASSERT_EQ(::write(to_child[1], "x", 1), 1);
    int wstatus = 0;
    ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 0);
}

// A second local user opens the files of a root that root made, with the
// share modes of root's handles in force between the two: a user takes part
// in the records as it takes part on the home platform. Writing stays what
// the host's permissions allow. Where the records cannot be used (a folder
// left by an older build that its owner has not opened since), the refusal
// says so, naming the records folder.
TEST_F(file_fixture, another_local_user_shares_the_records_of_a_root_root_made)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run part of the test as another user";
    using std::filesystem::perms;
    // Owner has full access, everyone else may read and enter but not write.
    const perms open = perms::owner_all | perms::group_read | perms::group_exec | perms::others_read |
                       perms::others_exec;
    std::filesystem::create_directories(host("ProgramData"));
    std::filesystem::create_directories(root.path() / "objects" / "files");
    // The modes are set explicitly because those of new folders depend on the process's umask.
    // Each folder on the way must let others enter, or the user's opens would fail in the path
    // lookup instead of in the share records.
    for (const std::filesystem::path& p : {root.path(), root.path() / "c", host("ProgramData"),
                                           root.path() / "objects", root.path() / "objects" / "files"})
        std::filesystem::permissions(p, open);
    write_host("ProgramData/global.ini", "[All]\r\n");
    write_host("ProgramData/texts.txt", "texts\r\n");
    std::filesystem::permissions(host("ProgramData/texts.txt"), perms::owner_read | perms::owner_write |
                                                                   perms::group_read | perms::others_read);
    std::filesystem::permissions(host("ProgramData/global.ini"), perms::owner_read | perms::owner_write |
                                                                    perms::group_read | perms::others_read);
    // The user's part runs in a child; each failed expectation sets a bit.
    auto as_other_user = [&](const std::function<int()>& part) {
        // Carries the child's debug output to the parent, which returns it together with the exit
        // code.
        int said[2];
        EXPECT_EQ(::pipe(said), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            // The hook is set in the child after the fork, so the parent's own debug output keeps
            // its way.
            nt::set_debug_output_hook([&](uint32_t, uint32_t, std::string_view text) {
                (void)!::write(said[1], text.data(), text.size());
            });
            // Groups go first and the user id last: once the process is no longer root, it may not
            // change its groups any more. The exit code 100 lies above every sum of the bits 1, 2,
            // 4 and 8, so a failed switch is not taken for a failed check.
            if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                ::setresuid(65534, 65534, 65534) != 0)
                ::_exit(100);
            ::_exit(part());
        }
        ::close(said[1]);
        int wstatus = 0;
        EXPECT_EQ(::waitpid(pid, &wstatus, 0), pid);
        std::string text;
        char buf[512];
        // The loop ends when no write end is open any more, which is why the parent closed its own
        // copy. The text is read only after the child has ended, so it has to fit in the pipe's
        // buffer.
        for (ssize_t n; (n = ::read(said[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
        ::close(said[0]);
        // A child that a signal ended has no exit code and gives -1, which matches no expected
        // result.
        return std::make_pair(WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1, text);
    };
    // An older build's records folder, open to its owner only: refused, and
    // the refusal names the folder.
    std::filesystem::permissions(root.path() / "objects" / "files", open);
    // The part returns 0 only for access_denied; success or another error gives 1.
    auto refused = as_other_user([&] {
        nt::handle r = nullptr;
        return create(r, u"C:\\ProgramData\\global.ini", nt::generic_read, nt::file_share_read, nt::file_open) ==
                       status::access_denied
                   ? 0
                   : 1;
    });
    EXPECT_EQ(refused.first, 0);
    EXPECT_NE(refused.second.find("file share: this user may not use the share records of the machine in " +
                                  (root.path() / "objects" / "files").string()),
              std::string::npos)
        << refused.second;

    // Root's program opens the file, reading and sharing reading only; the
    // folder is opened up for every user.
    nt::handle h = nullptr;
    ASSERT_EQ(create(h, u"C:\\ProgramData\\global.ini", nt::generic_read, nt::file_share_read, nt::file_open),
              status::success);
    // Bits 1, 2, 4 and 8 stand for the first reader, the writer that must fail, the second reader
    // and the file without a record, in that order.
    const auto shared = as_other_user([&] {
        int code = 0;
        nt::handle r = nullptr, again = nullptr, w = nullptr;
        if (create(r, u"C:\\ProgramData\\global.ini", nt::generic_read, nt::file_share_read, nt::file_open) !=
            status::success)
            code |= 1;
        // Root's handle does not share writing: the user's open to write
        // meets it before the host's permissions are asked.
        if (create(w, u"C:\\ProgramData\\global.ini", nt::generic_write, nt::file_share_read, nt::file_open) ==
            status::success)
            code |= 2;
        // A second handle of the user's beside the first.
        if (create(again, u"C:\\ProgramData\\global.ini", nt::generic_read,
                   nt::file_share_read | nt::file_share_write, nt::file_open) != status::success)
            code |= 4;
        // A file nobody has open: the user makes its record.
        nt::handle text = nullptr;
        if (create(text, u"C:\\ProgramData\\texts.txt", nt::generic_read, nt::file_share_read, nt::file_open) !=
            status::success)
            code |= 8;
        return code;
    });
    EXPECT_EQ(shared.first, 0) << shared.second;
    // No debug text at all: the records were usable, and no refusal was reported as in the first
    // run.
    EXPECT_EQ(shared.second, "");
    // A user's handle, while it lasts, holds root's conflicting open off.
    int ready[2], release[2];
    // The holder reports through the first pipe whether its open worked, then blocks on the
    // second, which keeps its handle open until the parent writes.
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(100);
        nt::handle r = nullptr;
        const bool opened = create(r, u"C:\\ProgramData\\global.ini", nt::generic_read,
                                   nt::file_share_read, nt::file_open) == status::success;
        (void)!::write(ready[1], opened ? "y" : "n", 1);
        char c;
        (void)!::read(release[0], &c, 1);
        ::_exit(opened ? 0 : 1);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    // Root's own handle shares only reading and would refuse the write open by itself. With it
    // closed, the violation below can come only from the other user's handle.
    nt::close(h);
    nt::handle w = nullptr;
    EXPECT_EQ(create(w, u"C:\\ProgramData\\global.ini", nt::generic_write, nt::file_share_read, nt::file_open),
              status::sharing_violation);
    ASSERT_EQ(::write(release[1], "x", 1), 1);
    int wstatus = 0;
    ASSERT_EQ(::waitpid(holder, &wstatus, 0), holder);
    EXPECT_EQ(WEXITSTATUS(wstatus), 0);
    // The holder ended without closing its handle, so the same open that was refused a moment ago
    // now shows that the handle's record went with its process.
    EXPECT_EQ(create(w, u"C:\\ProgramData\\global.ini", nt::generic_write, nt::file_share_read, nt::file_open),
              status::success);
    nt::close(w);
}

TEST_F(file_fixture, the_handles_of_a_process_that_died_hold_nothing_and_delete_on_close)
{
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        nt::handle h = nullptr, doc = nullptr;
        // This handle shares nothing, so as long as it counted, the parent's open of the same file
        // would be refused.
        create(h, u"C:\\held.ini", nt::generic_read | nt::generic_write, 0, nt::file_open_if);
        create(doc, u"C:\\gone.tmp", nt::generic_write | nt::delete_access, 0, nt::file_create,
               nt::file_non_directory_file | nt::file_delete_on_close);
        ::_exit(0);   // dies with both handles open
    }
    int wstatus = 0;
    // The child must be known to be dead before the opens below; until then its handles still
    // count.
    ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
    nt::handle h = nullptr;
    EXPECT_EQ(create(h, u"C:\\held.ini", nt::generic_read | nt::generic_write, 0, nt::file_open), status::success);
    nt::close(h);
    // Its delete-on-close file goes as if the handle had been closed.
    EXPECT_EQ(create(h, u"C:\\gone.tmp", nt::generic_read, 7, nt::file_open), status::object_name_not_found);
    EXPECT_FALSE(std::filesystem::exists(host("gone.tmp")));
}

TEST_F(file_fixture, delete_on_close_removes_the_file_after_its_last_handle)
{
    nt::handle a = nullptr, b = nullptr;
    // The second handle must share writing and deleting as well as reading, because the first one
    // has all three kinds of access.
    const uint32_t all = nt::file_share_read | nt::file_share_write | nt::file_share_delete;
    ASSERT_EQ(create(a, u"C:\\tmp1.tmp", nt::generic_read | nt::generic_write | nt::delete_access, all,
                     nt::file_create, nt::file_non_directory_file | nt::file_delete_on_close),
              status::success);
    ASSERT_EQ(create(b, u"C:\\tmp1.tmp", nt::generic_read, all, nt::file_open), status::success);
    // Closing the handle that carried the flag marks the file for deletion while the other handle
    // keeps it on the disk. From here on new opens get delete_pending, even with every access
    // shared.
    nt::close(a);
    EXPECT_TRUE(std::filesystem::exists(host("tmp1.tmp")));   // b still holds it
    nt::handle c = nullptr;
    EXPECT_EQ(create(c, u"C:\\tmp1.tmp", nt::generic_read, all, nt::file_open), status::delete_pending);
    nt::close(b);
    EXPECT_FALSE(std::filesystem::exists(host("tmp1.tmp")));
    // Either the records folder does not exist or it is empty: the file's share record must be
    // gone with its last handle.
    EXPECT_FALSE(std::filesystem::exists(root.path() / "objects" / "files") &&
                 !std::filesystem::is_empty(root.path() / "objects" / "files"));

    // Delete-on-close needs delete access.
    EXPECT_EQ(create(c, u"C:\\tmp2.tmp", nt::generic_write, 0, nt::file_create,
                     nt::file_non_directory_file | nt::file_delete_on_close),
              status::invalid_parameter);
}

TEST_F(file_fixture, reads_writes_positions_and_end_of_file)
{
    nt::handle h = nullptr;
    ASSERT_EQ(create(h, u"C:\\rw.bin", nt::generic_read | nt::generic_write, 0, nt::file_create), status::success);
    nt::io_status_block iosb;
    // Without an offset, the transfer starts at the handle's position and moves it on: 11 bytes
    // written from 0 leave it at 11.
    ASSERT_EQ(nt::write_file(h, &iosb, "hello world", 11, nullptr), status::success);
    EXPECT_EQ(iosb.information, 11u);
    int64_t pos = -1;
    EXPECT_EQ(nt::query_position(h, pos), status::success);
    EXPECT_EQ(pos, 11);
    char buf[16] = {};
    // The position equals the file's size, and a read that starts there reports end_of_file
    // instead of succeeding with no bytes.
    EXPECT_EQ(nt::read_file(h, &iosb, buf, sizeof buf, nullptr), status::end_of_file);
    // An explicit offset overrides the position: bytes 6 to 10 of "hello world" are "world".
    int64_t at = 6;
    EXPECT_EQ(nt::read_file(h, &iosb, buf, 5, &at), status::success);
    EXPECT_EQ(std::string(buf, 5), "world");
    EXPECT_EQ(nt::set_position(h, 5), status::success);
    // Cuts the file from 11 bytes to 5, which leaves the "hello" that the host sees at the end of
    // the test.
    EXPECT_EQ(nt::set_end_of_file(h, 5), status::success);
    nt::file_standard_information std_info;
    EXPECT_EQ(nt::query_standard_information(h, std_info), status::success);
    EXPECT_EQ(std_info.end_of_file, 5);
    nt::close(h);

    nt::handle ro = nullptr;
    ASSERT_EQ(create(ro, u"C:\\rw.bin", nt::generic_read, nt::file_share_read, nt::file_open), status::success);
    // The refusal comes from the access the handle was opened with, not from the file, which was
    // writable a moment before.
    EXPECT_EQ(nt::write_file(ro, &iosb, "x", 1, nullptr), status::access_denied);
    nt::close(ro);
    EXPECT_EQ(read_host("rw.bin"), "hello");
    // The value belongs to a handle already closed. No open may come between the two closes, since
    // it could be given the same value again.
    EXPECT_EQ(nt::close(ro), status::invalid_handle);
}

TEST_F(file_fixture, rename_with_and_without_replace)
{
    write_host("a.txt", "A");
    write_host("b.txt", "B");
    nt::handle h = nullptr;
    // Delete access alone is enough to rename; the handle reads and writes no data.
    ASSERT_EQ(create(h, u"C:\\a.txt", nt::delete_access, nt::file_share_read | nt::file_share_write, nt::file_open),
              status::success);
    // The target differs from the existing b.txt only in case and still collides, because names
    // are compared without regard to case.
    EXPECT_EQ(nt::set_rename(h, false, nullptr, u"C:\\B.TXT"), status::object_name_collision);
    nt::handle holder = nullptr;
    ASSERT_EQ(create(holder, u"C:\\b.txt", nt::generic_read, 7, nt::file_open), status::success);
    EXPECT_EQ(nt::set_rename(h, true, nullptr, u"C:\\b.txt"), status::access_denied);   // the target is open
    nt::close(holder);
    EXPECT_EQ(nt::set_rename(h, true, nullptr, u"C:\\b.txt"), status::success);
    // A failed rename leaves the handle and the file as they were, so the next rename starts from
    // b.txt.
    EXPECT_EQ(nt::set_rename(h, false, nullptr, u"C:\\missing\\c.txt"), status::object_path_not_found);
    EXPECT_EQ(nt::set_rename(h, false, nullptr, u"C:\\c.txt"), status::success);
    // The handle follows its file: it was opened as a.txt, and its name is now that of the last
    // successful rename.
    std::u16string name;
    EXPECT_EQ(nt::query_name(h, name), status::success);
    EXPECT_EQ(name, u"C:\\c.txt");
    nt::close(h);
    // The content shows that the file itself moved: "A" came from a.txt, and the "B" it replaced
    // on the way is gone.
    EXPECT_EQ(read_host("c.txt"), "A");
    EXPECT_FALSE(std::filesystem::exists(host("a.txt")));
    EXPECT_FALSE(std::filesystem::exists(host("b.txt")));
}

TEST_F(file_fixture, read_only_files_refuse_writes_and_deletes)
{
    write_host("ro.txt", "r");
    nt::handle h = nullptr;
    // Access to the attributes alone is enough to set the read-only flag, and no data access is
    // needed.
    ASSERT_EQ(create(h, u"C:\\ro.txt", nt::file_write_attributes | nt::file_read_attributes, 7, nt::file_open),
              status::success);
    nt::file_basic_information basic;
    basic.file_attributes = nt::file_attribute_readonly | nt::file_attribute_hidden;
    EXPECT_EQ(nt::set_basic_information(h, basic), status::success);
    nt::file_basic_information got;
    EXPECT_EQ(nt::query_basic_information(h, got), status::success);
    // Only the low byte is compared, so attribute bits above it do not affect the check.
    EXPECT_EQ(got.file_attributes & 0xFF, nt::file_attribute_readonly | nt::file_attribute_hidden);
    nt::close(h);
    nt::handle w = nullptr;
    EXPECT_EQ(create(w, u"C:\\ro.txt", nt::generic_write, 0, nt::file_open), status::access_denied);
    name_holder n(u"C:\\ro.txt");
    // Deletes by name, without a handle from the caller, and read-only gives a status of its own
    // here, not the access_denied of the open above.
    EXPECT_EQ(nt::delete_file(n.oa), status::cannot_delete);
    EXPECT_TRUE(std::filesystem::exists(host("ro.txt")));
}

TEST_F(file_fixture, directories_list_by_pattern_without_regard_to_case)
{
    std::filesystem::create_directories(host("list/sub"));
    write_host("list/Alpha.ini", "");
    write_host("list/beta.INI", "");
    write_host("list/gamma.txt", "");
    nt::handle dir = nullptr;
    // The folder is "list" on the host and is found by another case, as its entries are by the
    // pattern.
    ASSERT_EQ(create(dir, u"C:\\LIST", nt::file_list_directory, 7, nt::file_open, nt::file_directory_file),
              status::success);
    nt::unicode_string pattern;
    std::u16string p = u"*.ini";
    pattern.buffer = p.data();
    pattern.length = pattern.maximum_length = uint16_t(p.size() * 2);
    std::vector<std::u16string> names;
    nt::file_directory_information e;
    status st;
    while (nt::success(st = nt::query_directory_file(dir, nullptr, e, &pattern, false))) names.push_back(e.file_name);
    EXPECT_EQ(st, status::no_more_files);
    // The exact order is checked as well as the names; "gamma.txt" and the folder "sub" do not
    // match the pattern.
    EXPECT_EQ(names, (std::vector<std::u16string>{u"Alpha.ini", u"beta.INI"}));
    // The last argument starts the listing over, which the handle had already finished. Without a
    // pattern, the first entry is the directory itself.
    ASSERT_EQ(nt::query_directory_file(dir, nullptr, e, nullptr, true), status::success);
    EXPECT_EQ(e.file_name, u".");
    std::u16string none = u"*.xyz";
    pattern.buffer = none.data();
    pattern.length = pattern.maximum_length = uint16_t(none.size() * 2);
    // A fresh listing that matches nothing gives no_such_file; no_more_files, as above, ends a
    // listing that did return entries.
    EXPECT_EQ(nt::query_directory_file(dir, nullptr, e, &pattern, true), status::no_such_file);
    nt::close(dir);

    // A directory is not opened as a file, nor a file as a directory.
    nt::handle h = nullptr;
    // The default options ask for something that is not a directory, which decides the result
    // here.
    EXPECT_EQ(create(h, u"C:\\list", nt::generic_read, 7, nt::file_open), status::file_is_a_directory);
    EXPECT_EQ(create(h, u"C:\\list\\gamma.txt", nt::file_list_directory, 7, nt::file_open, nt::file_directory_file),
              status::not_a_directory);
    // A relative name below a directory handle.
    ASSERT_EQ(create(dir, u"C:\\list\\sub", nt::file_list_directory, 7, nt::file_open, nt::file_directory_file),
              status::success);
    name_holder rel(u"new.txt", dir);
    nt::io_status_block iosb;
    // Called directly because the fixture's helper takes only absolute paths. The directory handle
    // must stay open until this call has returned.
    ASSERT_EQ(nt::create_file(&h, nt::generic_write, rel.oa, &iosb, 0, 0, nt::file_create, 0), status::success);
    nt::close(h);
    nt::close(dir);
    EXPECT_TRUE(std::filesystem::exists(host("list/sub/new.txt")));
}

TEST_F(file_fixture, paths_off_the_root_or_malformed_are_refused)
{
    struct row {
        std::u16string path;
        status expected;
    };
    // The name that would be reached outside the root is this process's own:
    // /tmp is shared, and another program's "x" there says nothing of this test.
    const std::string outside = "escape-probe-" + std::to_string(::getpid());
    // The first two rows climb above the drive. In the second, "a" and the first ".." cancel out,
    // so the second ".." is the one that leaves the root.
    const row rows[] = {
        {u"C:\\..\\..\\etc\\passwd", status::access_denied},
        {u"C:\\a\\..\\..\\" + std::u16string(outside.begin(), outside.end()), status::access_denied},
        {u"relative.txt", status::object_path_syntax_bad},
        {u"\\Device\\Foo", status::object_path_syntax_bad},
        {u"C:\\bad|name.txt", status::object_name_invalid},
        {u"C:\\missing\\x.txt", status::object_path_not_found},
        {u"", status::object_name_invalid},
    };
    // The folder above the root is shared with others: only what this test
    // would have made there counts.
    std::string traced;
    // The hook writes into a local string, so the previous hook has to be put back before the test
    // returns.
    nt::debug_output_hook previous =
        nt::set_debug_output_hook([&](uint32_t, uint32_t, std::string_view text) { traced += text; });
    for (const row& r : rows) {
        nt::handle h = nullptr;
        // The disposition makes a missing file, so a path that got through would leave a trace on
        // the disk instead of failing as not found.
        EXPECT_EQ(create(h, r.path, nt::generic_write, 0, nt::file_overwrite_if), r.expected)
            << std::string(r.path.begin(), r.path.end());
        EXPECT_EQ(h, nullptr);
    }
    nt::set_debug_output_hook(previous);
    // Only the first traced line is compared, which belongs to the first row; the code in it is
    // access_denied. Without a line break in the trace, the substring is empty and the check
    // fails.
    EXPECT_EQ(traced.substr(0, traced.find('\n') + 1), "file: refused path \"C:\\..\\..\\etc\\passwd\" (0xC0000022)\n");
    EXPECT_FALSE(std::filesystem::exists(root.path().parent_path() / outside));
    // The object-manager forms reach the same file.
    nt::handle h = nullptr;
    // Both prefixes stand for the same drive: the file made through the first is opened through
    // the second, with the name in another case.
    EXPECT_EQ(create(h, u"\\??\\c:\\form.txt", nt::generic_write, 0, nt::file_create), status::success);
    nt::close(h);
    EXPECT_EQ(create(h, u"\\DosDevices\\C:\\FORM.TXT", nt::generic_read, 0, nt::file_open), status::success);
    nt::close(h);
}

// A local user swaps a folder of a path for a link to the root's security
// folder again and again while files are opened through it: the walk and
// the open are one operation, so no open reads the key behind the link.
TEST_F(file_fixture, a_folder_swapped_for_a_link_during_the_open_leads_nowhere_else)
{
    std::filesystem::create_directories(root.path() / "security");
    // The same file name exists in both folders with different content, so the text that is read
    // tells which folder an open ended up in.
    std::ofstream(root.path() / "security" / "machine_key", std::ios::binary) << "SECRET";
    std::filesystem::create_directories(host("flip"));
    write_host("flip/machine_key", "plain");
    // The target is relative to the folder that holds the link, so it leads out of "c" to the
    // "security" folder beside it.
    std::filesystem::create_symlink("../security", host("flip_link"));
    std::atomic<bool> done{false};
    std::thread swapper([&] {
        const std::string a = host("flip").string(), b = host("flip_link").string();
        // The exchange is atomic: the name "flip" exists at every moment, as either the folder or
        // the link, so opens keep meeting both states.
        for (int i = 0; i < 200000 && !done; ++i)
            ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
        done = true;
    });
    int plain = 0, secret = 0;
    // Stops after 3000 opens, or earlier when the swapper is finished, since opens without a swap
    // under way test nothing.
    for (int i = 0; i < 3000 && !done; ++i) {
        nt::handle h = nullptr;
        // A refused open is a valid outcome, as the name may be the link at that moment.
        if (!nt::success(create(h, u"C:\\flip\\machine_key", nt::generic_read, nt::file_share_read, nt::file_open)))
            continue;
        char buffer[16] = {};
        nt::io_status_block iosb;
        if (nt::success(nt::read_file(h, &iosb, buffer, sizeof buffer, nullptr))) {
            const std::string text(buffer, iosb.information);
            plain += text == "plain";
            secret += text == "SECRET";
        }
        nt::close(h);
    }
    // Ends the swapper's loop early; otherwise the join would wait for the rest of its 200,000
    // exchanges.
    done = true;
    swapper.join();
    // The count of plain reads is only printed, because how often the folder is met depends on
    // timing.
    EXPECT_EQ(secret, 0) << plain << " opens read the folder's own file";
}

}  // namespace
