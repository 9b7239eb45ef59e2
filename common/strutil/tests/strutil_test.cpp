// strutil_test.cpp: comparison, search, editing, bounded copies and path
// names.
#include "common/strutil/compare.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/strutil/bounded.h"
#include "common/strutil/edit.h"
#include "common/strutil/path.h"
#include "common/text/char_class.h"

namespace {

// Checks the string helpers mostly through tables of inputs and expected results, each row being
// run through several related functions. Where a narrow and a UTF-16 form exist, the comparison
// and replacement tables feed both from the same row, so the two cannot drift apart unnoticed.
// Comparison results are reduced to their sign, because their size depends on character codes and
// lengths. Each test builds its own data and shares no state with the others.
int sign(int v) { return (v > 0) - (v < 0); }

TEST(strutil_compare, order_without_case_and_blanks)
{
    struct row { std::u16string a, b; int len_order, trim_order; };
    // The two expected signs differ where blanks matter: "  Key " sorts before "key" because a
    // space is below 'k', yet equals it once trimmed. Three spaces against the empty text have no
    // common characters, so the lengths 3 and 0 decide.
    const row rows[] = {
        {u"Abc", u"aBC", 0, 0},
        {u"ab", u"abc", -1, -1},
        {u"abd", u"abc", 1, 1},
        {u"  Key ", u"key", -1, 0},
        {u"   ", u"", 1, 0},
        {std::u16string(u"a\0x", 3), std::u16string(u"a\0y", 3), 0, 0},   // a NUL ends the comparison
        {u"[", u"a", -1, -1},   // '[' sorts before 'a' once 'A' is folded
    };
    for (const row& r : rows) {
        EXPECT_EQ(sign(cl::wcsnicmp_len(r.a.data(), r.a.size(), r.b.data(), r.b.size())), r.len_order);
        EXPECT_EQ(sign(cl::wcsnicmp_trim(r.a.data(), r.a.size(), r.b.data(), r.b.size())), r.trim_order);
        // Copying character by character narrows without loss only while the rows hold ASCII; a
        // row with other characters would need its own narrow text.
        std::string na(r.a.begin(), r.a.end()), nb(r.b.begin(), r.b.end());
        EXPECT_EQ(sign(cl::strnicmp_len(na.data(), na.size(), nb.data(), nb.size())), r.len_order);
        EXPECT_EQ(sign(cl::strnicmp_trim(na.data(), na.size(), nb.data(), nb.size())), r.trim_order);
    }
    // Both lengths are 13, the blank included: a leading space on one side and a trailing tab on
    // the other.
    EXPECT_EQ(cl::strnicmp_trim(" Content-Type", 13, "content-type\t", 13), 0);
}

TEST(strutil_compare, prefixes_search_and_lists)
{
    EXPECT_TRUE(cl::starts_with_w(u"HKEY_LOCAL", u"hkey"));
    EXPECT_TRUE(cl::starts_with_w(u"x", u""));
    // The prefix is longer than the text, so the answer is false although "hk" matches as far as
    // it goes.
    EXPECT_FALSE(cl::starts_with_w(u"hk", u"hkey"));
    EXPECT_TRUE(cl::ends_with_w(u"oem1.INF", u".inf"));
    EXPECT_FALSE(cl::ends_with_w(u"inf", u".inf"));

    const char* text = "VMware Virtual Ethernet";
    // Comparing pointers checks the position of the match as well as its presence.
    EXPECT_EQ(cl::stristr(text, "virtual"), text + 7);
    EXPECT_EQ(cl::stristr(text, ""), text);
    // The empty text is rejected before the needle is looked at, so even an empty needle finds
    // nothing.
    EXPECT_EQ(cl::stristr("", ""), nullptr);
    EXPECT_EQ(cl::stristr(nullptr, "a"), nullptr);
    EXPECT_EQ(cl::stristr("abc", "abcd"), nullptr);
    const char* aab = "aAb";
    // The attempt at 0 matches 'a' and then fails on 'A' against 'b'; the search must start again
    // at 1, not after the characters already read.
    EXPECT_EQ(cl::stristr(aab, "ab"), aab + 1);
    const char16_t* w = u"driver STORE";
    EXPECT_EQ(cl::wcsistr(w, u"store"), w + 7);
    EXPECT_EQ(cl::wcsistr(w, u"stores"), nullptr);

    struct row { std::u16string list, name; bool found; };
    // These rows fix the treatment of empty entries: the trailing comma of "a,b," and the middle
    // of "a,,b" each give one, while the first comma of ",a" does not. "gra" shows that part of an
    // entry is not a match.
    const row rows[] = {
        {u" Text , Graph,x", u"graph", true},
        {u" Text , Graph,x", u"gra", false},
        {u"a,b,", u"c", false},
        {u"a,b,", u"", true},
        {u",a", u"", false},
        {u",a", u"A", true},
        {u"a,,b", u"", true},
    };
    for (const row& r : rows)
        EXPECT_EQ(cl::list_find_name(r.list, r.name), r.found);

    std::u16string host = u"my-host.local";
    EXPECT_TRUE(cl::all_chars_in_class(host.data(), host.size(), cl::cc_alnum | cl::cc_minus | cl::cc_dot));
    std::u16string bad = u"my_host";
    EXPECT_FALSE(cl::all_chars_in_class(bad.data(), bad.size(), cl::cc_alnum | cl::cc_minus | cl::cc_dot));
    // Even a mask with all bits set does not admit a character from 128 up.
    EXPECT_FALSE(cl::all_chars_in_class(u"\u00e9", 1, 0xFFFF));
    // With no characters there is nothing to fail, so even a mask of 0 gives true.
    EXPECT_TRUE(cl::all_chars_in_class(u"", 0, 0));
}

TEST(strutil_edit, trim_case_collapse_replace_split)
{
    // Text made of blanks alone must become empty without reading past either end.
    std::u16string s = u"   ";
    cl::trim_left_w(s);
    EXPECT_EQ(s, u"");
    std::string n = "a \t\r\n";
    cl::trim_right(n);
    EXPECT_EQ(n, "a");
    std::string l = " \tx ";
    cl::trim_left(l);
    EXPECT_EQ(l, "x ");
    std::u16string t = u"\v a b \f";
    cl::trim_w(t);
    EXPECT_EQ(t, u"a b");
    std::u16string r = u" a ";
    cl::trim_right_w(r);
    EXPECT_EQ(r, u" a");

    // The accented capital stays as it is, since only ASCII letters are folded.
    std::u16string m = u"AbC\u00c9";
    cl::make_lower_w(m);
    EXPECT_EQ(m, u"abc\u00c9");
    EXPECT_EQ(cl::to_lower("MiXeD-1"), "mixed-1");
    EXPECT_EQ(cl::to_lower_w(u"XY"), u"xy");

    EXPECT_EQ(cl::collapse_blanks("  Intel(R)   Core(TM)  "), "Intel(R) Core(TM)");
    EXPECT_EQ(cl::collapse_blanks("\tA\t\tB "), "A B");
    EXPECT_EQ(cl::collapse_blanks(" "), "");
    EXPECT_EQ(cl::collapse_blanks(nullptr), "");

    struct row { std::u16string text, pattern, replacement, expected; };
    // The first row would never finish if inserted text were searched again. The second shows the
    // same for a replacement that contains its own pattern, as "&amp;" contains "&".
    const row rows[] = {
        {u"aaa", u"a", u"aa", u"aaaaaa"},
        {u"a&b&", u"&", u"&amp;", u"a&amp;b&amp;"},
        {u"abc", u"x", u"y", u"abc"},
        {u"abc", u"", u"y", u"abc"},   // an empty pattern changes nothing
        {u"[1]", u"[", u"\\[", u"\\[1]"},
    };
    for (const row& x : rows) {
        std::u16string w = x.text;
        cl::replace_all_w(w, x.pattern, x.replacement);
        EXPECT_EQ(w, x.expected);
        std::string nt(x.text.begin(), x.text.end());
        cl::replace_all(nt, std::string(x.pattern.begin(), x.pattern.end()),
                        std::string(x.replacement.begin(), x.replacement.end()));
        EXPECT_EQ(nt, std::string(x.expected.begin(), x.expected.end()));
    }

    // The old word must be gone after the call, which shows that the output is replaced and not
    // appended to.
    std::vector<std::u16string> words{u"old"};
    cl::split_blanks_w(words, u"  one\ttwo  three ");
    EXPECT_EQ(words, (std::vector<std::u16string>{u"one", u"two", u"three"}));
    // The explicit length of 7 carries the NUL into the view; a view built from the literal alone
    // would end before it and not test the stop.
    cl::split_blanks_w(words, std::u16string_view(u"a b\0c d", 7));
    EXPECT_EQ(words, (std::vector<std::u16string>{u"a", u"b"}));
    cl::split_blanks_w(words, u"   ");
    EXPECT_TRUE(words.empty());

    EXPECT_EQ(cl::hex_pair_to_byte("0a"), 0x0a);
    EXPECT_EQ(cl::hex_pair_to_byte(u"Ff"), 0xff);
    EXPECT_EQ(cl::hex_pair_to_byte("9B"), 0x9b);

    std::u16string q = u"my class";
    cl::quote_if_needed_w(q, u" \t");
    EXPECT_EQ(q, u"\"my class\"");
    // A second call leaves the text alone although the space is still there, so quoting twice does
    // no harm.
    cl::quote_if_needed_w(q, u" \t");
    EXPECT_EQ(q, u"\"my class\"");
    std::u16string plain = u"plain";
    cl::quote_if_needed_w(plain, u" \t");
    EXPECT_EQ(plain, u"plain");
    // A single quote character is both first and last, but it is too short to count as quoted, so
    // it gets a pair around it.
    std::u16string one = u"\"";
    cl::quote_if_needed_w(one, u"\"");
    EXPECT_EQ(one, u"\"\"\"");
}

TEST(strutil_bounded, lengths_and_copies)
{
    EXPECT_EQ(cl::str_nlen("abc", 10), 3u);
    EXPECT_EQ(cl::str_nlen("abcdef", 4), 4u);
    EXPECT_EQ(cl::wcs_nlen(u"ab", 0), 0u);

    char buf[8];
    // The filler shows which positions a copy writes: a changed '#' past n would reveal an
    // overrun.
    std::memset(buf, '#', sizeof buf);
    cl::strncpy_z(buf, "abcdef", 4);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(buf[4], '#');
    cl::strncpy_z(buf, "ab", 6);
    // Six positions are written, two letters and four NULs, and the seventh still holds the
    // filler.
    EXPECT_EQ(std::memcmp(buf, "ab\0\0\0\0#", 7), 0);
    std::memset(buf, '#', sizeof buf);
    cl::strncpy_z(buf, "ab", 0);
    EXPECT_EQ(buf[0], '#');

    char16_t w[4];
    // The source fills all four positions, so the last letter gives way to the terminator.
    cl::wcsncpy_z(w, u"wxyz", 4);
    EXPECT_EQ(std::u16string(w), u"wxy");
}

TEST(strutil_path, parts_of_path_names)
{
    struct row { std::u16string path, ext, name, dir, stem, dot_ext, removed, stripped; };
    // The columns follow the order of the fields in row. For "file." the two extension forms
    // differ: path_ext is empty, while split_path_ext still returns the dot. The ":stream" row
    // separates path_dir, which cuts after ':', from path_remove_last, which prefers '\'.
    const row rows[] = {
        {u"C:\\dir.d\\file", u"", u"file", u"C:\\dir.d\\", u"C:\\dir.d\\file", u"", u"C:\\dir.d\\", u"file"},
        {u"file.tar.gz", u"gz", u"file.tar.gz", u"", u"file.tar", u".gz", u"", u"file.tar.gz"},
        {u".profile", u"profile", u".profile", u"", u"", u".profile", u"", u".profile"},
        {u"file.", u"", u"file.", u"", u"file", u".", u"", u"file."},
        {u"C:file", u"", u"file", u"C:", u"C:file", u"", u"C:", u"file"},
        {u"C:\\dir\\file:stream", u"", u"stream", u"C:\\dir\\file:", u"C:\\dir\\file:stream", u"",
         u"C:\\dir\\", u"stream"},
        {u"a.b\\c", u"", u"c", u"a.b\\", u"a.b\\c", u"", u"a.b\\", u"c"},
        {u"oem12.inf", u"inf", u"oem12.inf", u"", u"oem12", u".inf", u"", u"oem12.inf"},
        {u"C:\\dir\\", u"", u"", u"C:\\dir\\", u"C:\\dir\\", u"", u"C:\\dir\\", u""},
        {u"", u"", u"", u"", u"", u"", u"", u""},
    };
    for (const row& r : rows) {
        EXPECT_EQ(cl::path_ext(r.path), r.ext);
        EXPECT_EQ(cl::path_file_name(r.path), r.name);
        EXPECT_EQ(cl::path_dir(r.path), r.dir);
        std::u16string dir, name, stem, ext;
        cl::split_path(r.path, dir, name);
        EXPECT_EQ(dir, r.dir);
        EXPECT_EQ(name, r.name);
        cl::split_path_ext(r.path, stem, ext);
        EXPECT_EQ(stem, r.stem);
        EXPECT_EQ(ext, r.dot_ext);
        std::u16string p = r.path;
        cl::path_remove_last(p);
        EXPECT_EQ(p, r.removed);
        p = r.path;
        cl::strip_directory_w(p);
        EXPECT_EQ(p, r.stripped);
    }
}

TEST(strutil_path, backslashes_and_relative_paths)
{
    struct row { std::u16string path, with, without; };
    // The server and share rows keep their last '\', and the same path with a directory added
    // loses it. A lone '\' is not treated as a root and becomes empty.
    const row rows[] = {
        {u"", u"", u""},
        {u"C:", u"C:\\", u"C:"},
        {u"C:\\", u"C:\\", u"C:\\"},
        {u"C:\\dir\\", u"C:\\dir\\", u"C:\\dir"},
        {u"\\\\server\\share\\", u"\\\\server\\share\\", u"\\\\server\\share\\"},
        {u"\\\\server\\", u"\\\\server\\", u"\\\\server\\"},
        {u"\\\\server\\share\\dir\\", u"\\\\server\\share\\dir\\", u"\\\\server\\share\\dir"},
        {u"\\", u"\\", u""},
        {u"x", u"x\\", u"x"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(cl::with_backslash(r.path), r.with);
        EXPECT_EQ(cl::without_backslash(r.path), r.without);
        std::u16string p = r.path;
        cl::add_backslash(p);
        EXPECT_EQ(p, r.with);
    }

    struct rel { std::u16string path; bool relative; };
    // "1:b" counts as relative because a digit is no drive letter, and "/x" because '/' is not a
    // separator here.
    const rel rels[] = {{u"a:b", false}, {u"1:b", true}, {u"a", true}, {u"/x", true}, {u"\\x", false}, {u"", false}};
    for (const rel& r : rels)
        EXPECT_EQ(cl::is_relative_path(r.path), r.relative);
}

}  // namespace
