// uni_file_test.cpp: text files in the six encodings: round trips of a line
// with non-ASCII text, byte-order marks, decoding edge cases, broken and
// truncated input, positions after the mark, buffered reads and writes,
// copying between files, appending, and read and write failures.
#include "common/file/uni_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/file/tests/file_fixture.h"
#include "platform/nt/file.h"

namespace {

using uni_file_test = file_fixture;

// Drives uni_file, and in one test its base file_stream, through real files, and compares both the
// decoded text and the raw bytes. Typically put writes the starting bytes, a stream reads, writes,
// seeks or copies, and get fetches the result. A written stream is closed or leaves its scope
// before get, so that its buffered output has reached the file. The two failure tests also install
// a hook that makes reads or writes of one path fail.
const uint32_t rw_create = cl::open_read_write | cl::open_create | cl::open_truncate;

TEST_F(uni_file_test, a_line_with_non_ascii_text_survives_every_encoding)
{
    // Latin-1, Greek, a CJK character and one beyond the BMP.
    const std::u16string text = u"Gr\u00fc\u00dfe \u03b1\u03b2 \u6f22 \U0001F600 end";
    struct row {
        int32_t kind;
        const char* name;
        std::string mark;
        std::u16string read_back;
    };
    // The UTF-32 marks need explicit lengths: a std::string built from a bare literal stops at the
    // first zero byte, which would leave the big-endian mark empty.
    const row rows[] = {
        // Each unit alone: the two halves of the pair give two '?'.
        {cl::encoding_ansi, "ANSI", "", u"Gr\u00fc\u00dfe ?? ? ?? end"},
        {cl::encoding_utf8, "UTF-8", "\xEF\xBB\xBF", text},
        {cl::encoding_utf16le, "UTF-16 litteendian", "\xFF\xFE", text},
        {cl::encoding_utf16be, "UTF-16 bigendian", "\xFE\xFF", text},
        {cl::encoding_utf32le, "UTF-32 litteendian", std::string("\xFF\xFE\0\0", 4), text},
        {cl::encoding_utf32be, "UTF-32 bigendian", std::string("\0\0\xFE\xFF", 4), text},
    };
    for (const row& r : rows) {
        {
            cl::uni_file out;
            ASSERT_TRUE(out.open_with_encoding(win("round.txt"), rw_create, r.kind, cl::share_none));
            EXPECT_TRUE(out.write_wstr(text + u"\r\n"));
            EXPECT_TRUE(out.write_wstr(u"second"));
        }
        EXPECT_EQ(get("round.txt").substr(0, r.mark.size()), r.mark) << r.name;
        cl::uni_file in;
        // open passes UTF-16 little-endian on as its default, but that is for an empty file. This
        // one has content, so the kind comes from its bytes, also for the ANSI row without a mark.
        ASSERT_TRUE(in.open(win("round.txt"), cl::open_read, cl::share_read));
        EXPECT_EQ(in.encoding, r.kind);
        EXPECT_STREQ(cl::encoding_name(in.encoding), r.name);
        EXPECT_EQ(in.mark_length, int32_t(r.mark.size()));
        std::u16string got;
        ASSERT_TRUE(in.read_line_w(got)) << r.name;
        EXPECT_EQ(got, r.read_back) << r.name;
        EXPECT_EQ(in.line_end, cl::line_end_crlf);
        EXPECT_TRUE(in.read_line_w(got));
        EXPECT_EQ(got, u"second");
        EXPECT_FALSE(in.read_line_w(got));
    }
    EXPECT_STREQ(cl::encoding_name(9), "???");
}

TEST_F(uni_file_test, the_first_bytes_decide_the_encoding)
{
    struct row {
        std::string bytes;
        int32_t kind;
        int32_t mark;
        char16_t first;   // 0: nothing to read
    };
    const row rows[] = {
        {"\xEF\xBB\xBF", cl::encoding_utf8, 3, 0},
        {std::string("\xFF\xFE\x41\0", 4), cl::encoding_utf16le, 2, u'A'},
        {std::string("\xFF\xFE\0\0\x41\0\0\0", 8), cl::encoding_utf32le, 4, u'A'},
        {std::string("\0\0\xFE\xFF\0\0\0\x41", 8), cl::encoding_utf32be, 4, u'A'},
        {"\xFE\xFF\0\x41", cl::encoding_utf16be, 2, 0},   // "\0" ends the literal: only FE FF is written
        {"\xFF\xFE", cl::encoding_utf16le, 2, 0},
        {"\xEF\xBB\x41", cl::encoding_ansi, 0, u'\u00ef'},   // a broken mark is text
        {"\xFE", cl::encoding_ansi, 0, u'\u00fe'},
        {"plain", cl::encoding_ansi, 0, u'p'},
    };
    for (const row& r : rows) {
        put("mark.txt", r.bytes);
        cl::uni_file f;
        ASSERT_TRUE(f.open(win("mark.txt"), cl::open_read, cl::share_read));
        EXPECT_EQ(f.encoding, r.kind) << r.bytes.size();
        EXPECT_EQ(f.mark_length, r.mark);
        // Detection reads up to four bytes and goes back to the end of the mark, and tell counts
        // from there: 3 - 3 = 0 for the UTF-8 row.
        EXPECT_EQ(f.tell(), 0);
        char16_t u = 0;
        EXPECT_EQ(f.get_wchar(u), r.first != 0);
        if (r.first) {
            EXPECT_EQ(u, r.first);
        }
    }
    put("mark.txt", "\xEF\xBB\xBF");
    cl::uni_file f;
    ASSERT_TRUE(f.open(win("mark.txt"), cl::open_read, cl::share_read));
    // The programs count the bytes on disk; the driver's size goes through
    // the file's own positions, which start after the mark.
    EXPECT_EQ(f.size(), cl::kernel_build ? 0 : 3);
}

// a names no kind and falls back to UTF-16 little-endian, so the open itself writes FF FE. b asks
// for ANSI, whose mark has length 0, and its file stays empty.
TEST_F(uni_file_test, an_empty_file_gets_the_mark_of_the_kind_asked_for)
{
    put("empty1.txt", "");
    put("empty2.txt", "");
    {
        cl::uni_file a, b;
        ASSERT_TRUE(a.open(win("empty1.txt"), cl::open_read_write, cl::share_none));
        ASSERT_TRUE(b.open_with_encoding(win("empty2.txt"), cl::open_read_write, cl::encoding_ansi, cl::share_none));
        EXPECT_EQ(a.tell(), 0);
    }
    EXPECT_EQ(get("empty1.txt"), "\xFF\xFE");
    EXPECT_EQ(get("empty2.txt"), "");
    cl::uni_file c;
    // 6 is one past the last kind. The refused call clears the mark length but keeps the kind,
    // here the initial ANSI; no open file is needed because set_encoding changes fields alone.
    EXPECT_FALSE(c.set_encoding(6, false));
    EXPECT_EQ(c.mark_length, 0);
    EXPECT_EQ(c.encoding, cl::encoding_ansi);
}

TEST_F(uni_file_test, utf8_sequences_decode_leniently_and_encode_back)
{
    struct row {
        std::string bytes;
        std::u16string units;
    };
    // F0 9F 98 80 gives 1F600, returned as D83D and DE00 in two calls. F8 88 80 80 80 gives 8 <<
    // 18 = 200000 hex, above 10FFFF, and becomes one blank. The z after a broken sequence shows
    // that decoding picks up again.
    const row rows[] = {
        {"\xF0\x9F\x98\x80", u"\U0001F600"},
        {"\xC3\x41z", u"?z"},                   // the 41 is taken with the broken sequence
        {"\x80\xFF\xFEz", u"???z"},
        {"\xF8\x88\x80\x80\x80z", u" z"},       // a five-byte form past U+10FFFF
        {"\xE6\xBC\xA2", u"\u6f22"},
        {"\xE6\xBC", u""},                      // cut off: nothing
    };
    for (const row& r : rows) {
        put("u8.txt", "\xEF\xBB\xBF" + r.bytes);
        cl::uni_file f;
        ASSERT_TRUE(f.open(win("u8.txt"), cl::open_read, cl::share_read));
        std::u16string got;
        char16_t u;
        while (f.get_wchar(u)) got += u;
        EXPECT_EQ(got, r.units) << r.bytes.size();
    }
    {
        cl::uni_file out;
        ASSERT_TRUE(out.open_with_encoding(win("u8w.txt"), rw_create, cl::encoding_utf8, cl::share_none));
        EXPECT_TRUE(out.put_wchar(0xD83D));   // held back
        EXPECT_TRUE(out.put_wchar(u'A'));     // written alone; the high half still waits
        EXPECT_TRUE(out.put_wchar(0xDE00));   // completes the pair
    }
    // The literal is split because a hex escape takes in the hex digits that follow, so \xBFA
    // would be one escape. A comes first in the file since D83D was still waiting when it was
    // written.
    EXPECT_EQ(get("u8w.txt"), "\xEF\xBB\xBF" "A\xF0\x9F\x98\x80");
}

TEST_F(uni_file_test, truncated_wide_files_end_without_a_partial_unit)
{
    struct row {
        std::string bytes;
        std::u16string units;
    };
    // After its mark the first row has three bytes, one whole unit and one byte over; the second
    // has six, one unit of four and two over. A remainder too short for a unit reads as the end of
    // the file.
    const row rows[] = {
        {std::string("\xFF\xFE\x41\0\x42", 5), u"A"},
        {std::string("\xFF\xFE\0\0\x41\0\0\0\x42\0", 10), u"A"},
        {std::string("\xFF\xFE\0\0\xFF\xFF\xFF\x7F", 8), u" "},   // past U+10FFFF
    };
    for (const row& r : rows) {
        put("cut.txt", r.bytes);
        cl::uni_file f;
        ASSERT_TRUE(f.open(win("cut.txt"), cl::open_read, cl::share_read));
        std::u16string line;
        EXPECT_EQ(f.read_line_w(line), !r.units.empty());
        EXPECT_EQ(line, r.units);
        EXPECT_FALSE(f.read_line_w(line));
    }
}

TEST_F(uni_file_test, wide_lines_end_at_cr_lf_and_drop_a_leading_mark)
{
    // Ten units follow the mark: A, CR, CR, LF, B, FEFF, C, LF, FEFF, D, so 2 + 10 * 2 = 22 bytes.
    // The length is passed because of the zero bytes in the text.
    put("w.txt", std::string("\xFF\xFE" "A\0\r\0\r\0\n\0B\0\xFF\xFE" "C\0\n\0\xFF\xFE" "D\0", 22));
    cl::uni_file f;
    ASSERT_TRUE(f.open(win("w.txt"), cl::open_read, cl::share_read));
    std::u16string line;
    ASSERT_TRUE(f.read_line_w(line));
    EXPECT_EQ(line, u"A");
    // The reader looked one unit ahead, found a second CR and kept it. The next call gets that CR
    // first, meets the LF and returns an empty line ended by CR LF.
    EXPECT_EQ(f.line_end, cl::line_end_cr);
    ASSERT_TRUE(f.read_line_w(line));
    EXPECT_EQ(line, u"");
    EXPECT_EQ(f.line_end, cl::line_end_crlf);
    ASSERT_TRUE(f.read_line_w(line));
    EXPECT_EQ(line, u"B\uFEFFC");
    ASSERT_TRUE(f.read_line_w(line));
    EXPECT_EQ(line, u"D");
    EXPECT_EQ(f.line_end, cl::line_end_none);
    std::string narrow;
    // Position 0 is raw byte 2, just after the mark.
    EXPECT_EQ(f.seek(0, 0), 0);
    EXPECT_TRUE(f.read_line(narrow));
    EXPECT_EQ(narrow, "A");
}

TEST_F(uni_file_test, reads_and_writes_meet_at_the_same_position)
{
    put("rw.txt", "line one\nline two\nline three\n");
    {
        cl::uni_file f;
        ASSERT_TRUE(f.open(win("rw.txt"), cl::open_read_write, cl::share_none));
        std::string s;
        ASSERT_TRUE(f.read_line(s));
        // However far the buffer has read ahead, the write lands at byte 9, the length of the
        // first line, where the caller stopped reading. It replaces four bytes, so the next read
        // starts at byte 13.
        EXPECT_TRUE(f.write_str("LINE"));   // right after the first line
        ASSERT_TRUE(f.read_line(s));
        EXPECT_EQ(s, " two");               // the bytes after the written ones
    }
    EXPECT_EQ(get("rw.txt"), "line one\nLINE two\nline three\n");
}

TEST_F(uni_file_test, a_copy_back_takes_the_encoding_of_the_copied_bytes)
{
    // These are 46 bytes, and the copy brings 19: 3 for the mark, 7 for the first line and 9 for
    // the second. The old text after byte 19 has to be cut off.
    put("orig.txt", "old ansi text that is longer than the new one\n");
    cl::uni_file temp, orig;
    ASSERT_TRUE(temp.open_with_encoding(win("temp.txt"), rw_create, cl::encoding_utf8, cl::share_none));
    ASSERT_TRUE(temp.write_wstr(u"[all]\r\nname=\u00e9\r\n"));
    ASSERT_TRUE(orig.open(win("orig.txt"), cl::open_read_write, cl::share_none));
    EXPECT_EQ(orig.encoding, cl::encoding_ansi);
    ASSERT_TRUE(temp.copy_to(orig, true));
    EXPECT_EQ(orig.encoding, cl::encoding_utf8);
    orig.close();
    EXPECT_EQ(get("orig.txt"), "\xEF\xBB\xBF[all]\r\nname=\xC3\xA9\r\n");
}

// copy_from calls copy_to on its argument. Both files are compared because a swapped direction
// would leave the old text in both.
TEST_F(uni_file_test, copy_from_copies_the_other_file_into_this_one)
{
    put("src.txt", "\xEF\xBB\xBFsource\r\n");
    put("dst.txt", "old destination bytes\n");
    cl::uni_file src, dst;
    ASSERT_TRUE(src.open(win("src.txt"), cl::open_read_write, cl::share_none));
    ASSERT_TRUE(dst.open(win("dst.txt"), cl::open_read_write, cl::share_none));
    ASSERT_TRUE(dst.copy_from(src, true));
    EXPECT_EQ(dst.encoding, cl::encoding_utf8);
    src.close();
    dst.close();
    EXPECT_EQ(get("src.txt"), "\xEF\xBB\xBFsource\r\n");
    EXPECT_EQ(get("dst.txt"), "\xEF\xBB\xBFsource\r\n");
}

// Appending, also through a handle that cannot read, writes in the encoding
// that the file's mark tells.
TEST_F(uni_file_test, an_append_keeps_the_file_encoding)
{
    struct row {
        const char* name;
        uint32_t mode;
        std::string before, after;
    };
    const std::string le("\xFF\xFE" "a\0\r\0\n\0", 8), be("\xFE\xFF\0a\0\r\0\n", 8);
    // A write-only handle cannot read the mark, so the open gets it through a separate read-only
    // one. The last row has no bytes to look at, so the default kind applies and its mark goes in
    // before the b.
    const row rows[] = {
        {"write-only UTF-16LE", cl::open_write | cl::open_append, le, le + std::string("b\0", 2)},
        {"read-write UTF-16LE", cl::open_read_write | cl::open_append, le, le + std::string("b\0", 2)},
        {"write-only UTF-16BE", cl::open_write | cl::open_append, be, be + std::string("\0b", 2)},
        {"write-only UTF-8", cl::open_write | cl::open_append, "\xEF\xBB\xBF" "a\n", "\xEF\xBB\xBF" "a\nb"},
        {"write-only ANSI", cl::open_write | cl::open_append, "a\n", "a\nb"},
        {"write-only empty", cl::open_write | cl::open_append, "", std::string("\xFF\xFE" "b\0", 4)},
    };
    for (const row& r : rows) {
        put("app.txt", r.before);
        {
            cl::uni_file f;
            ASSERT_TRUE(f.open(win("app.txt"), r.mode, cl::share_none)) << r.name;
            // The open has already moved to the end; from byte 0 the b would overwrite the mark.
            EXPECT_TRUE(f.write_wstr(u"b")) << r.name;
        }
        EXPECT_EQ(get("app.txt"), r.after) << r.name;
    }
}

// The file stand-in fails reads or writes of one file on demand.
struct fail_io : nt::file_faults {
    std::u16string path;   // Windows path of the file whose I/O fails
    // Both start off so that the files can be opened, which itself reads their first bytes, before
    // a test turns a failure on.
    bool reads = false, writes = false;
    nt::status on_read(std::u16string_view p, uint32_t) override
    {
        return reads && p == path ? nt::status::io_device_error : nt::status::success;
    }
    nt::status on_write(std::u16string_view p, uint32_t) override
    {
        return writes && p == path ? nt::status::disk_full : nt::status::success;
    }
};

// Keeps the hook installed for one scope. It points to a local object of the test, so it has to be
// removed on every way out, including the early return of a failed ASSERT.
struct faults_installed {
    explicit faults_installed(nt::file_faults* f) { nt::set_file_faults(f); }
    ~faults_installed() { nt::set_file_faults(nullptr); }
};

TEST_F(uni_file_test, a_read_error_fails_the_copy_and_leaves_the_target_whole)
{
    put("temp.txt", std::string(3 * 4096, 'n'));
    put("orig.txt", "original content\n");
    fail_io faults;
    faults.path = win("temp.txt");
    // Locals are destroyed in reverse order: the files go first, then the hook is removed, and
    // faults goes last, when the hook no longer points to it.
    faults_installed installed(&faults);
    cl::uni_file temp, orig;
    ASSERT_TRUE(temp.open(win("temp.txt"), cl::open_read_write, cl::share_none));
    ASSERT_TRUE(orig.open(win("orig.txt"), cl::open_read_write, cl::share_none));
    faults.reads = true;
    // The read reports an error other than the end of the file, so copy_to returns before it
    // truncates orig. The next call makes the same copy, started from the target.
    EXPECT_FALSE(temp.copy_to(orig, true));
    EXPECT_FALSE(orig.copy_from(temp, true));
    orig.close();
    EXPECT_EQ(get("orig.txt").substr(0, 17), "original content\n");
}

// Output that a full disk refused stays in the buffer: a line read after it
// fails instead of reading over it, moves fail, and once there is room it
// goes where it belongs.
TEST_F(uni_file_test, output_a_failed_flush_kept_is_not_overwritten)
{
    // The first line takes bytes 0 to 3. XY then replaces d and e at bytes 4 and 5, which leaves f
    // and its line end for the read after the successful flush.
    put("full.txt", "abc\ndef\n");
    fail_io faults;
    faults.path = win("full.txt");
    faults_installed installed(&faults);
    cl::file_stream f;
    ASSERT_TRUE(f.open(win("full.txt"), cl::open_read_write, cl::share_none));
    std::string line;
    ASSERT_TRUE(f.read_line(line));
    ASSERT_EQ(line, "abc");
    // The buffer accepts both bytes while writes still work; with the fault turned on afterwards,
    // the flush is the call that meets the full disk.
    EXPECT_EQ(f.write("XY", 2), 2);
    faults.writes = true;
    EXPECT_FALSE(f.flush());
    EXPECT_FALSE(f.read_line(line));
    EXPECT_EQ(line, "");
    EXPECT_EQ(f.seek(0, 0), -1);
    EXPECT_EQ(f.tell(), -1);
    EXPECT_FALSE(f.truncate());
    faults.writes = false;
    EXPECT_TRUE(f.flush());
    ASSERT_TRUE(f.read_line(line));
    EXPECT_EQ(line, "f");
    EXPECT_TRUE(f.close());
    EXPECT_EQ(get("full.txt"), "abc\nXYf\n");
}

TEST_F(uni_file_test, ansi_characters_come_and_go_as_wide_units)
{
    {
        cl::uni_file f;
        ASSERT_TRUE(f.open_with_encoding(win("a.txt"), rw_create, cl::encoding_utf16le, cl::share_none));
        EXPECT_TRUE(f.put_char('\xE9'));   // 1252: e acute
        EXPECT_TRUE(f.write_str("x"));
    }
    EXPECT_EQ(get("a.txt"), std::string("\xFF\xFE\xE9\0x\0", 6));
    cl::uni_file f;
    ASSERT_TRUE(f.open(win("a.txt"), cl::open_read, cl::share_read));
    char c;
    // The unit 00E9 is converted back through the code page to the single byte E9.
    ASSERT_TRUE(f.get_char(c));
    EXPECT_EQ(c, '\xE9');
    ASSERT_TRUE(f.get_char(c));
    EXPECT_EQ(c, 'x');
    EXPECT_FALSE(f.get_char(c));
}

}  // namespace
