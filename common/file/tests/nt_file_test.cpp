// nt_file_test.cpp: the driver's file primitives: path conversion, refused
// open combinations, rename without replace, attributes and times, and the
// refusals above PASSIVE_LEVEL with their trace lines.
#include "common/file/nt_file.h"

#include <gtest/gtest.h>

#include <climits>

#if KORVALUNE_KERNEL
#include "common/file/file_hnd.h"
#include "common/file/tests/file_fixture.h"
#include "common/trace/tracer.h"
#include "platform/nt/file.h"
#include "platform/nt/irql.h"

namespace {

using nt_file_test = file_fixture;

// Exercises the driver's file primitives in kernel builds, calling them directly with raw mode and
// share numbers and checking return values, status codes and the files on the host. Most tests run
// at PASSIVE_LEVEL. The last one raises the level around a run of calls and gathers the refusal
// lines through the collector defined here, which has to be registered with the error tracer
// beforehand and removed afterwards. It also shows that the file object sits on top of these
// primitives and fails along with them.
struct collect : cl::trace_base {
    std::string text;
    // Pieces are joined in the order they arrive, so a line compares the same whether it was
    // written in one part or several.
    void write(std::string_view t, bool) override { text += t; }
    void flush(bool) override {}
};

TEST(nt_file, dos_paths_become_object_paths)
{
    EXPECT_EQ(cl::dos_path_to_nt_path(u"c:\\x\\y.ini"), u"\\DosDevices\\C:\\x\\y.ini");
    // A bare drive is converted too, and no backslash is added.
    EXPECT_EQ(cl::dos_path_to_nt_path(u"D:"), u"\\DosDevices\\D:");
    EXPECT_EQ(cl::dos_path_to_nt_path(u"\\SystemRoot\\x"), u"\\SystemRoot\\x");
    EXPECT_EQ(cl::dos_path_to_nt_path(u""), u"");
}

TEST_F(nt_file_test, refused_combinations_open_nothing)
{
    struct row {
        uint32_t mode, share;
    };
    // The refused values are access 3, share 0x50, delete on close without 0x100, and share 0x120.
    // The last would pass as 0x20 if only its low byte were looked at, so the whole value has to
    // be checked.
    const row rows[] = {{3, 0x20}, {0x100, 0x50}, {0x40 | 0x2, 0x10}, {0x100, 0x120}};
    for (const row& r : rows) {
        // Starting from 0 makes sure that the -1 was set by nt_open.
        int32_t status = 0;
        EXPECT_EQ(cl::nt_open(u"C:\\r.txt", r.mode, r.share, status), nullptr);
        EXPECT_EQ(status, -1) << r.mode << " " << r.share;
    }
    EXPECT_FALSE(std::filesystem::exists(host("r.txt")));
}

TEST_F(nt_file_test, rename_never_replaces_and_attributes_tell_files_from_folders)
{
    put("old.txt", "o");
    put("taken.txt", "t");
    EXPECT_EQ(cl::urename(u"C:\\old.txt", u"C:\\taken.txt"), -1);
    // The same source name works here, which proves that the refused rename left old.txt in place.
    EXPECT_EQ(cl::urename(u"C:\\old.txt", u"C:\\new.txt"), 0);
    EXPECT_EQ(get("new.txt"), "o");
    uint32_t a = 0;
    int32_t status = 0;
    EXPECT_TRUE(cl::nt_get_file_attr(u"C:\\new.txt", a, &status));
    EXPECT_FALSE(a & nt::file_attribute_directory);
    EXPECT_TRUE(cl::nt_get_file_attr(u"C:\\Windows", a));
    EXPECT_TRUE(a & nt::file_attribute_directory);
    EXPECT_FALSE(cl::nt_get_file_attr(u"C:\\none.txt", a, &status));
    // The status is signed while the error constants are unsigned, so it is converted before
    // comparing.
    EXPECT_EQ(uint32_t(status), cl::file_error_not_found);
    cl::packed_time t;
    EXPECT_TRUE(cl::nt_get_file_time(u"C:\\new.txt", t));
    EXPECT_GE(t.year(), 2024u);
    // The mask covers the 26 low bits, which hold the part of the time below one second.
    EXPECT_EQ(t.low & 0x03FFFFFF, 0u);   // seconds only
    EXPECT_EQ(cl::nt_remove(u"C:\\new.txt"), 0);
    // A second removal fails because the file is gone, unlike delete_file_force, which treats a
    // missing file as done.
    EXPECT_EQ(cl::nt_remove(u"C:\\new.txt"), -1);
}

// Targets that do not fit in 64 bits fail and leave the position alone.
TEST_F(nt_file_test, seeks_past_64_bits_fail)
{
    put("s.txt", "12345");
    int32_t status = 0;
    nt::handle h = cl::nt_open(u"C:\\s.txt", 0x8020, 0x20, status);
    ASSERT_NE(h, nullptr);
    const int64_t max = INT64_MAX, min = INT64_MIN;
    EXPECT_EQ(cl::nt_seek(h, 2, 0), 2);
    // The position is 2 and the file has 5 bytes, so 2 + max and 5 + max overflow, while 5 + min
    // is merely negative and so lies before the start.
    EXPECT_EQ(cl::nt_seek(h, max, 1), -1);
    EXPECT_EQ(cl::nt_seek(h, max, 2), -1);
    EXPECT_EQ(cl::nt_seek(h, min, 2), -1);
    EXPECT_EQ(cl::nt_seek(h, -3, 1), -1);   // before the start
    // Moving by 0 reports the position, and 2 shows that none of the four refused seeks changed
    // it.
    EXPECT_EQ(cl::nt_seek(h, 0, 1), 2);
    // Far past the end is a valid position as long as it fits, but one step further is not.
    EXPECT_EQ(cl::nt_seek(h, max, 0), max);
    EXPECT_EQ(cl::nt_seek(h, 1, 1), -1);
    EXPECT_EQ(cl::nt_close(h), 0);
}

TEST_F(nt_file_test, a_file_held_open_cannot_be_removed)
{
    cl::file_hnd f;
    ASSERT_TRUE(f.open(u"C:\\held.txt", cl::open_write | cl::open_create, cl::share_read_write));
    // Even a holder that shares reading and writing blocks the removal; closing it is enough to
    // let the same call succeed.
    EXPECT_EQ(cl::nt_remove(u"C:\\held.txt"), -1);
    f.close();
    EXPECT_EQ(cl::nt_remove(u"C:\\held.txt"), 0);
}

TEST_F(nt_file_test, above_passive_level_every_primitive_refuses_with_its_line)
{
    put("f.txt", "data");
    cl::file_hnd f;
    // The open must come before the level is raised, because it would be refused afterwards and
    // leave no handle to test with.
    ASSERT_TRUE(f.open(u"C:\\f.txt", cl::open_read_write, cl::share_read_write));
    collect errors;
    cl::tracer_add(&cl::error_tracer, &errors);
    nt::kirql old = nt::raise_to_dispatch();
    int32_t status = 0;
    char buf[4];
    uint32_t a;
    cl::packed_time t;
    EXPECT_EQ(cl::nt_open(u"C:\\f.txt", 0, 0x20, status), nullptr);
    // nt_open reports the refusal as -1, whereas nt_read below gives a status code of its own.
    EXPECT_EQ(status, -1);
    EXPECT_EQ(cl::nt_read(f.handle, buf, 4, &status), -1);
    EXPECT_EQ(uint32_t(status), 0xc0410003u);
    EXPECT_EQ(cl::nt_write(f.handle, buf, 4), -1);
    EXPECT_EQ(cl::nt_seek(f.handle, 0, 0), -1);
    EXPECT_EQ(cl::nt_trunc(f.handle), -1);
    EXPECT_EQ(cl::nt_remove(u"C:\\f.txt"), -1);
    EXPECT_EQ(cl::urename(u"C:\\f.txt", u"C:\\g.txt"), -1);
    EXPECT_FALSE(cl::nt_get_file_attr(u"C:\\f.txt", a, &status));
    EXPECT_FALSE(cl::nt_get_file_time(u"C:\\f.txt", t));
    // This goes through nt_read, which is why that line appears a second time in the expected
    // text, just before the one for nt_close.
    EXPECT_EQ(f.read(buf, 4), -1);   // the file classes fail with them
    // The close is refused as well, so the handle stays open and still belongs to f.
    EXPECT_EQ(cl::nt_close(f.handle), -1);
    nt::lower_irql(old);
    // The collector is a local object on a global list, so it has to be taken off before the test
    // returns.
    cl::tracer_remove(&cl::error_tracer, &errors);
    EXPECT_EQ(errors.text,
              "nt_open(C:\\f.txt): IRQL > 0\n"
              "nt_read: IRQL > 0\n"
              "nt_write: IRQL > 0\n"
              "nt_seek: IRQL > 0\n"
              "nt_trunc: IRQL > 0\n"
              "nt_remove(C:\\f.txt): IRQL > 0\n"
              "urename(C:\\f.txt, C:\\g.txt): IRQL > 0\n"
              "nt_get_file_attr(C:\\f.txt): IRQL > 0\n"
              "nt_get_file_time(C:\\f.txt): IRQL > 0\n"
              "nt_read: IRQL > 0\n"
              "nt_close: IRQL > 0\n");
    // The refused write, truncation, removal and rename must all have left the file as it was.
    EXPECT_EQ(get("f.txt"), "data");
}

}  // namespace
#endif
