// file_hnd_test.cpp: the file object: line endings, the pushed-back byte,
// refused modes, append, the causes of a failed open, temporary files and
// names, memory files, and a second process that wants to write.
#include "common/file/file_hnd.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <typeinfo>
#include <vector>

#include "common/file/tests/file_fixture.h"
#include "common/file/file_stream.h"
#include "common/file/mem_file.h"
#include "common/file/uni_file.h"

namespace {

using file_hnd_test = file_fixture;

struct line {
    std::string text;
    uint8_t end;
    bool operator==(const line&) const = default;
};
std::ostream& operator<<(std::ostream& o, const line& l) { return o << '"' << l.text << "\"/" << int(l.end); }

// Reads until read_line returns false, then adds one more row, so each expected list ends with
// {"", 0}. That last row proves that a failing call clears both the string and line_end instead of
// leaving the previous line's values.
std::vector<line> all_lines(cl::file_hnd& f)
{
    std::vector<line> out;
    std::string s;
    while (f.read_line(s)) out.push_back({s, f.line_end});
    out.push_back({s, f.line_end});   // what the failing read leaves
    return out;
}

TEST_F(file_hnd_test, line_endings_are_the_same_for_every_kind_of_file)
{
    struct row {
        std::string bytes;
        std::vector<line> lines;
    };
    // The end value is 1 for LF, 2 for CR and 3 for the pair. "a\r\nb\rc\n\nd" therefore gives
    // a/3, b/2, c/1, an empty line/1 and d/0, the last having no terminator. The 5000-byte row
    // checks that a long line comes back whole with its CRLF.
    const row rows[] = {
        {"a\r\nb\rc\n\nd", {{"a", 3}, {"b", 2}, {"c", 1}, {"", 1}, {"d", 0}, {"", 0}}},
        {"last\r", {{"last", 2}, {"", 0}}},
        {"a\rb\nc", {{"a", 2}, {"b", 1}, {"c", 0}, {"", 0}}},   // the byte after a lone CR starts the next line
        {"", {{"", 0}}},
        {std::string(5000, 'x') + "\r\ny", {{std::string(5000, 'x'), 3}, {"y", 0}, {"", 0}}},
    };
    for (const row& r : rows) {
        put("lines.txt", r.bytes);
        // The memory file works on the string it is given, so it gets a copy of the row's bytes.
        // The copy is declared before the array and so outlives the object that uses it.
        std::string image = r.bytes;
        std::unique_ptr<cl::file_hnd> files[] = {std::make_unique<cl::file_hnd>(), std::make_unique<cl::file_stream>(),
                                                 std::make_unique<cl::uni_file>(),
                                                 std::make_unique<cl::mem_file>(image, false)};
        for (auto& f : files) {
            ASSERT_TRUE(f->open(win("lines.txt"), cl::open_read, cl::share_read));
            // typeid on a reference to the base yields the run-time class, so a failure message
            // names the kind of file that went wrong.
            const cl::file_hnd& reader = *f;
            EXPECT_EQ(all_lines(*f), r.lines) << r.bytes.substr(0, 20) << " " << typeid(reader).name();
        }
    }
}

TEST_F(file_hnd_test, a_pushed_back_byte_goes_to_the_next_read_but_not_past_a_seek)
{
    // A lone CR forces read_line to look at the following byte to rule out CRLF. Here it takes x,
    // at offset 2, and must hand it to the next read; the real position is then already 3.
    put("p.txt", "a\rxyz");
    cl::file_hnd f;
    ASSERT_TRUE(f.open(win("p.txt"), cl::open_read, cl::share_read));
    std::string s;
    ASSERT_TRUE(f.read_line(s));
    char c[2];
    EXPECT_EQ(f.read(c, 1), 1);
    EXPECT_EQ(c[0], 'x');
    ASSERT_EQ(f.seek(0, 0), 0);
    // Reading the line again puts x back in the held state, so the seek that follows is tested
    // with a byte pending.
    ASSERT_TRUE(f.read_line(s));
    EXPECT_EQ(f.seek(0, 1), 3);   // after the x that was read ahead, which is dropped
    EXPECT_EQ(f.read(c, 2), 2);
    EXPECT_EQ(std::string(c, 2), "yz");
}

TEST_F(file_hnd_test, refused_modes_fail_without_asking_the_system)
{
    struct row {
        uint32_t mode, share;
    };
    // The rows are an access value of 3, delete on close without a create disposition, and a share
    // value beyond the defined ones.
    const row rows[] = {{3, cl::share_read}, {cl::open_write | cl::open_delete_on_close, cl::share_none}, {0, 0x50}};
    for (const row& r : rows) {
        cl::file_hnd f;
        EXPECT_FALSE(f.open(win("any.txt"), r.mode, r.share));
        EXPECT_EQ(f.last_error, cl::file_error_bad_mode) << r.mode << " " << r.share;
        // any.txt does not exist, so a request that had reached the system could have come back as
        // a missing file. A false not_found() shows that the mode check answered first.
        EXPECT_FALSE(f.not_found());
    }
}

TEST_F(file_hnd_test, append_writes_after_the_end)
{
    put("a.log", "12345");
    cl::file_hnd f;
    ASSERT_TRUE(f.open(win("a.log"), cl::open_write | cl::open_append, cl::share_read));
    // The position is already at the end after the open, before any write: 5 bytes exist, so "678"
    // lands at offsets 5 to 7 and the size becomes 8.
    EXPECT_EQ(f.tell(), 5);
    EXPECT_TRUE(f.write_str("678"));
    EXPECT_EQ(f.size(), 8);
    f.close();
    EXPECT_EQ(get("a.log"), "12345678");
}

TEST_F(file_hnd_test, failed_opens_tell_missing_files_from_files_in_use)
{
    cl::file_hnd missing;
    EXPECT_FALSE(missing.open(win("none.ini"), cl::open_read, cl::share_read));
    EXPECT_TRUE(missing.not_found());
    EXPECT_FALSE(missing.sharing_violation());

    cl::file_hnd holder, second;
    ASSERT_TRUE(holder.open(win("global.ini"), cl::open_read_write | cl::open_create, cl::share_read));
    // The holder shares reading only, so a request for write access fails however generous its own
    // share value is.
    EXPECT_FALSE(second.open(win("global.ini"), cl::open_read_write, cl::share_read_write));
    EXPECT_TRUE(second.sharing_violation());
    // Read access fits the holder's share, and share_read_write in turn tolerates the holder's
    // write access. The object whose open just failed is used again, so a failure must leave it
    // reusable.
    EXPECT_TRUE(second.open(win("global.ini"), cl::open_read, cl::share_read_write));
}

TEST_F(file_hnd_test, a_second_process_that_writes_gets_the_sharing_violation)
{
    cl::file_hnd holder;
    ASSERT_TRUE(holder.open(u"C:\\ProgramData\\global.ini", cl::open_read_write | cl::open_create, cl::share_read));
    ASSERT_TRUE(holder.write_str("[param]\r\n"));
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // Assertions recorded in the child would never reach the parent's test run, so the child
    // reports through its exit code: bit 1 when the writer was not refused with a sharing
    // violation, bit 2 when the reader was refused.
    if (pid == 0) {
        cl::file_hnd writer, reader;
        int code = 0;
        if (writer.open(u"C:\\ProgramData\\global.ini", cl::open_read_write, cl::share_read) ||
            !writer.sharing_violation())
            code |= 1;
        if (!reader.open(u"C:\\ProgramData\\global.ini", cl::open_read, cl::share_read_write)) code |= 2;
        ::_exit(code);   // no destructors: the handles go with the process
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(file_hnd_test, temporary_files_go_when_closed)
{
    cl::seed_temp_names(12345);
    std::u16string name;
    cl::file_hnd f;
    ASSERT_TRUE(f.create_temp(u"C:\\ProgramData\\ini", cl::open_read_write, &name));
    EXPECT_EQ(name.rfind(u"C:\\ProgramData\\ini", 0), 0u);
    EXPECT_EQ(name.substr(name.size() - 4), u".tmp");
    // The fixed parts take 22 characters, so a valid name has 23 to 30. A shorter name would wrap
    // the unsigned subtraction and fail the upper bound.
    size_t digits = name.size() - std::u16string(u"C:\\ProgramData\\ini.tmp").size();
    EXPECT_GE(digits, 1u);
    EXPECT_LE(digits, 8u);
    EXPECT_TRUE(f.write_str("scratch"));
    // host() expects a path relative to the drive with forward slashes, so the first three
    // characters are dropped and the separators turned.
    std::string host_name(name.begin() + 3, name.end());   // without "C:\\"
    for (char& c : host_name)
        if (c == '\\') c = '/';
    EXPECT_TRUE(std::filesystem::exists(host(host_name)));
    f.close();
    EXPECT_FALSE(std::filesystem::exists(host(host_name)));

    cl::file_hnd g;
    EXPECT_FALSE(g.create_temp(u"C:\\no such folder\\ini", cl::open_read_write));
    EXPECT_EQ(g.last_error, cl::file_error_path_not_found);
    EXPECT_NE(cl::make_temp_name(u"x"), cl::make_temp_name(u"x"));
}

TEST_F(file_hnd_test, memory_files_grow_and_read_within_their_string)
{
    std::string image;
    cl::mem_file m(image);
    // Seeking past the end is allowed and does not grow the string. The write at 10 fills the gap
    // with ten zero bytes and leaves 12 in all.
    EXPECT_EQ(m.seek(10, 0), 10);
    EXPECT_EQ(m.write("ab", 2), 2);
    EXPECT_EQ(image, std::string(10, '\0') + "ab");
    char c[4];
    EXPECT_EQ(m.read(c, 4), 0);   // at the end
    EXPECT_EQ(m.seek(-20, 0), -1);
    EXPECT_EQ(m.seek(-20, 2), -1);
    // The two refused seeks left the position at 12, hence 12 - 20 = -8.
    EXPECT_EQ(m.seek(-20, 1), -8);   // not checked, but harmless:
    EXPECT_EQ(m.read(c, 4), 0);
    EXPECT_EQ(m.write("x", 1), -1);
    EXPECT_EQ(m.seek(11, 0), 11);
    // Truncation cuts at the position, 11, which drops the b. The text written next then turns the
    // remaining a into a line ending in CRLF.
    EXPECT_TRUE(m.truncate());
    EXPECT_EQ(image.size(), 11u);
    EXPECT_TRUE(m.write_str("\r\nz"));
    ASSERT_EQ(m.seek(10, 0), 10);
    std::string s;
    EXPECT_TRUE(m.read_line(s));
    EXPECT_EQ(s, "a");
    EXPECT_EQ(m.line_end, cl::line_end_crlf);
}

// Positions near the ends of 64 bits: moves and writes whose result does
// not fit fail and change nothing.
TEST_F(file_hnd_test, memory_file_positions_past_64_bits_fail)
{
    std::string image = "abc";
    cl::mem_file m(image);
    const int64_t max = INT64_MAX, min = INT64_MIN;
    EXPECT_EQ(m.seek(max, 0), max);
    EXPECT_EQ(m.seek(1, 1), -1);
    EXPECT_EQ(m.tell(), max);
    EXPECT_EQ(m.write("x", 1), -1);
    // From max - 1 a two-byte write would end at max + 1, one more than the type can hold.
    EXPECT_EQ(m.seek(max - 1, 0), max - 1);
    EXPECT_EQ(m.write("xy", 2), -1);
    EXPECT_EQ(m.seek(max, 2), -1);
    // This sum does fit, but 3 + min is negative, so it is refused as a place before the start.
    EXPECT_EQ(m.seek(min, 2), -1);
    EXPECT_EQ(m.seek(1, 0), 1);
    EXPECT_EQ(m.seek(max, 1), -1);
    EXPECT_EQ(m.tell(), 1);
    char c[4] = {};
    // The position is still 1 after the refused move, and a read of 4 is cut to the 2 bytes left.
    EXPECT_EQ(m.read(c, 4), 2);
    EXPECT_EQ(std::string(c, 2), "bc");
    EXPECT_EQ(image, "abc");
}

}  // namespace
