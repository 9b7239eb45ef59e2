// ini_lines_test.cpp: the line grammar, the in-memory cache with its marks,
// and the passes over a file's lines (reads, one-change rewrites, the load
// and the write-back merge), on lines held in memory.
#include "common/ini/ini_lines.h"

#include <gtest/gtest.h>

#include "common/ini/ini_line.h"
#include "common/text/convert.h"

namespace {

using lines_t = std::vector<std::u16string>;

std::u16string w(const std::string& s) { return cl::to_wide(cl::cp_utf8, s); }
std::string n(const std::u16string& s) { return cl::to_multibyte(cl::cp_utf8, s); }

// Cuts at line feeds only. A final line feed adds no empty line and an empty text gives no lines,
// while blank lines in between are kept: "a\n\nb\n" becomes "a", "", "b".
lines_t split(const std::string& text)
{
    lines_t out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        // A last line without a line feed still counts: it runs to the end of the text, and start
        // then lands past the end, which stops the loop.
        if (nl == std::string::npos)
            nl = text.size();
        out.push_back(w(text.substr(start, nl - start)));
        start = nl + 1;
    }
    return out;
}

// Ends every line with a line feed, the last one too, so split followed by join gives a text back
// unchanged only if it ended in one. The expected texts below therefore all do.
std::string join(const lines_t& lines)
{
    std::string out;
    for (const auto& l : lines)
        out += n(l) + "\n";
    return out;
}

// Stands in for a file on disk. Both functions it hands out capture this, so the object has to
// outlive them, and pos only moves forward: one object serves one pass, and a second pass needs a
// new one.
struct memory_file {
    lines_t in;
    lines_t out;
    size_t pos = 0;
    explicit memory_file(const std::string& text) : in(split(text)) {}
    cl::ini_line_source source()
    {
        return [this](std::u16string& line) {
            // False means the end of the input; the caller's line is left as it was.
            if (pos >= in.size())
                return false;
            line = in[pos++];
            return true;
        };
    }
    cl::ini_line_sink sink()
    {
        return [this](std::u16string_view line) {
            // The view is copied into a string of its own, so out stays valid whatever the caller
            // does with its buffer afterwards.
            out.emplace_back(line);
            return true;
        };
    }
};

// A cache loaded from text.
cl::ini_cache load(const std::string& text)
{
    memory_file f(text);
    std::vector<cl::ini_loaded_section> loaded;
    cl::ini_load_lines(f.source(), loaded);
    cl::ini_cache c;
    c.assign(loaded);
    return c;
}

// The file after a write-back of the cache's changes into text.
std::string merge(cl::ini_cache& c, const std::string& text, bool utf8 = false)
{
    // The cache's pending changes reach the file only through the snapshot. No restore_snapshot
    // follows, so for the cache this write-back has succeeded, and a second call on the same cache
    // starts from there. The text need not be the one the cache was loaded from.
    cl::ini_section_list snapshot;
    c.take_snapshot(snapshot);
    memory_file f(text);
    EXPECT_TRUE(cl::ini_merge_lines(f.source(), f.sink(), snapshot, utf8));
    return join(f.out);
}

std::string value_of(const cl::ini_cache& c, const char* section, const char* key)
{
    std::u16string v;
    return c.read_string(w(section), w(key), v) ? n(v) : "<none>";
}

TEST(ini_line, headers_key_lines_and_other_lines)
{
    struct row { std::string line; bool header; std::string name; bool key_line; std::string key, value; };
    // What the rows pin down: a header needs no closing bracket, and what follows the bracket is
    // ignored; the first '=' splits, so "a=b=c" has the value "b=c"; a tab inside a value reads as
    // a space; quotes and backslashes stay; a line with an empty key or a leading ';' is no key
    // line, even with an '=' in it.
    const row rows[] = {
        {"[ Net ]  x", true, "Net", false, "", ""},
        {"[Net", true, "Net", false, "", ""},
        {"[]", true, "", false, "", ""},
        {"key = some value", false, "", true, "key", "some value"},
        {"Name\t=\ta\tb", false, "", true, "Name", "a b"},
        {"a=b=c", false, "", true, "a", "b=c"},
        {"k=", false, "", true, "k", ""},
        {"k=\"quoted\\v\"", false, "", true, "k", "\"quoted\\v\""},
        {"=v", false, "", false, "", ""},
        {"novalue", false, "", false, "", ""},
        {";c=1", false, "", false, "", ""},
    };
    for (const row& r : rows) {
        // The preset name shows that a line which is no header leaves the caller's string alone.
        std::u16string name = u"untouched", key, value;
        EXPECT_EQ(cl::parse_section_header(w(r.line), name), r.header) << r.line;
        EXPECT_EQ(n(name), r.header ? r.name : "untouched") << r.line;
        EXPECT_EQ(cl::split_ini_line(w(r.line), key, value), r.key_line) << r.line;
        if (r.key_line) {
            EXPECT_EQ(n(key), r.key);
            EXPECT_EQ(n(value), r.value);
        }
    }
    EXPECT_EQ(cl::normalized_ini_line(u"other line  \t"), u"other line");
    // A comment keeps its trailing blanks, unlike the other line above, which loses them.
    EXPECT_EQ(cl::normalized_ini_line(u";comment  "), u";comment  ");
    EXPECT_EQ(cl::normalized_ini_line(u" k  =  v "), u"k=v");
    // The explicit length 9 takes the NUL into the string; without it the text would end before
    // it. Blanks and the NUL go from the ends, the two inner spaces become one, and the brackets
    // turn into parentheses. The single tab in the next check stays a tab.
    EXPECT_EQ(cl::collapse_spaces_w(std::u16string(u" a  [b]\t\0", 9)), u"a (b)");
    EXPECT_EQ(cl::collapse_spaces_w(u"x\ty"), u"x\ty");
}

TEST(ini_cache, load_keeps_the_first_of_each_name_and_the_nameless_section)
{
    // [A] and [S] repeat names already seen when case is ignored, so their lines are not loaded: x
    // stays 1 and k stays 2. Three sections remain, in file order and in the spelling that came
    // first.
    cl::ini_cache c = load("a=1\n[s]\nk=2\n[a]\nx=1\n\n[A]\nx=2\nk = some  value\n=v\nnovalue\n;c\n[S]\nk=3\n");
    EXPECT_EQ(value_of(c, "", "a"), "1");
    EXPECT_EQ(value_of(c, "s", "k"), "2");
    EXPECT_EQ(value_of(c, " A ", "X"), "1");
    std::vector<std::u16string> names;
    c.read_section_names(names);
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0], u"");
    EXPECT_EQ(names[2], u"a");

    cl::ini_cache d = load("[s]\nk = some\tvalue\n=v\nnovalue  \n;c\n\n");
    lines_t lines = {u"untouched"};
    // A missing section returns false and leaves the output vector untouched.
    EXPECT_FALSE(d.read_section(u"missing", lines, 3));
    EXPECT_EQ(lines, lines_t{u"untouched"});
    struct row { uint32_t what; lines_t expect; };
    // Key lines come back in every mode; 1 adds the comments, 2 the other lines, 3 both. File
    // order is kept, and the blank line of the text shows up in none of them.
    const row rows[] = {{0, {u"k=some value"}},
                        {1, {u"k=some value", u";c"}},
                        {2, {u"k=some value", u"=v", u"novalue"}},
                        {3, {u"k=some value", u"=v", u"novalue", u";c"}}};
    for (const row& r : rows) {
        ASSERT_TRUE(d.read_section(u"S", lines, r.what));
        // The same vector serves all rows, so this also shows that a read replaces the earlier
        // contents instead of appending to them.
        EXPECT_EQ(lines, r.expect) << r.what;
    }
    cl::ini_key_values pairs;
    ASSERT_TRUE(d.read_section_entries(u"s", pairs));
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].second, u"some value");
}

TEST(ini_cache, changes_and_their_marks)
{
    cl::ini_cache c = load("[s]\nk=1\n");
    c.set_value(u" s ", u" K ", u"1");          // another spelling of the key is a change
    const cl::ini_section* s = c.find_section(u"s");
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->entries[0].changed);
    EXPECT_EQ(s->entries[0].key, u"K");
    // The two marks are independent: a change sets changed and leaves synced as the load set it.
    EXPECT_TRUE(s->entries[0].synced);

    cl::ini_cache same = load("[s]\nk=1\n");
    same.set_value(u"s", u"k", u"1");           // the same value and spelling marks nothing
    EXPECT_FALSE(same.find_section(u"s")->changed);

    // A key deleted from the file is kept, marked, until the write-back;
    // setting it again, even to the empty value it holds, brings it back.
    EXPECT_TRUE(c.delete_key(u"s", u"k"));
    EXPECT_EQ(value_of(c, "s", "k"), "<none>");
    c.set_value(u"s", u"k", u"");
    EXPECT_EQ(value_of(c, "s", "k"), "");

    // A key only in memory goes at once; a missing one changes nothing.
    c.set_value(u"s", u"new", u"v");
    EXPECT_TRUE(c.delete_key(u"s", u"NEW"));
    // Only k is left, the key brought back above; "new" leaves no deleted entry behind, since the
    // file has no line to take out.
    EXPECT_EQ(c.find_section(u"s")->entries.size(), 1u);
    EXPECT_FALSE(c.delete_key(u"s", u"absent"));
    EXPECT_FALSE(c.delete_key(u"nosection", u"k"));

    // A section from the file stays, deleted, until the write-back; a new one goes.
    EXPECT_TRUE(c.remove_section(u"S"));
    std::vector<std::u16string> names;
    c.read_section_names(names);
    EXPECT_TRUE(names.empty());
    // find_section still returns a deleted section, while read_section_names and read_section pass
    // over it. Code that uses the pointer has to reckon with that.
    EXPECT_NE(c.find_section(u"s"), nullptr);
    lines_t lines;
    EXPECT_FALSE(c.read_section(u"s", lines, 3));
    c.set_value(u"t", u"x", u"1");
    EXPECT_TRUE(c.remove_section(u"t"));
    EXPECT_EQ(c.find_section(u"t"), nullptr);
    EXPECT_FALSE(c.remove_section(u"t"));

    // A nameless section created in memory goes to the front.
    c.set_value(u"", u"top", u"1");
    // The deleted section s is still in the list, so front is a real choice of place here.
    EXPECT_EQ(c.sections.front().name, u"");
}

TEST(ini_merge, changes_land_in_the_file_and_leave_the_rest_byte_identical)
{
    // The second [net] is the same section in another spelling. The cache never loads it, so each
    // row expects its rate=20 to come through unchanged.
    const std::string file =
        "; header comment\n"
        "\n"
        "[Net]\n"
        "rate = 10\n"
        "unknown=keep me\n"
        "; inside\n"
        "\n"
        "[other]\n"
        "x=1\n"
        "[net]\n"
        "rate=20\n";
    struct row {
        const char* what;
        std::function<void(cl::ini_cache&)> change;
        std::string expect;
    };
    // A changed line is written anew as key=value, so "rate = 10" becomes "RATE=11" without its
    // blanks, and untouched lines keep theirs. The end of a section is the next header: new keys
    // go below its trailing blank line. Deleting a section takes its comments and blank lines
    // along.
    const row rows[] = {
        {"set one key", [](cl::ini_cache& c) { c.set_value(u"net", u"RATE", u"11"); },
         "; header comment\n\n[Net]\nRATE=11\nunknown=keep me\n; inside\n\n[other]\nx=1\n[net]\nrate=20\n"},
        {"new keys at the section end in key order",
         [](cl::ini_cache& c) {
             // Set in the reverse of key order, so the expected Alpha before zeta cannot come from
             // the order of the calls.
             c.set_value(u"net", u"zeta", u"z");
             c.set_value(u"net", u"Alpha", u"a");
         },
         "; header comment\n\n[Net]\nrate = 10\nunknown=keep me\n; inside\n\nAlpha=a\nzeta=z\n[other]\nx=1\n[net]\nrate=20\n"},
        {"deleted key", [](cl::ini_cache& c) { c.delete_key(u"other", u"x"); },
         "; header comment\n\n[Net]\nrate = 10\nunknown=keep me\n; inside\n\n[other]\n[net]\nrate=20\n"},
        {"deleted section", [](cl::ini_cache& c) { c.remove_section(u"NET"); },
         "; header comment\n\n[other]\nx=1\n[net]\nrate=20\n"},
        {"replaced section",
         [](cl::ini_cache& c) { c.set_section(u"other", {u"y = 2", u";c", u""}); },
         "; header comment\n\n[Net]\nrate = 10\nunknown=keep me\n; inside\n\n[other]\ny=2\n;c\n\n[net]\nrate=20\n"},
        {"new section at the end", [](cl::ini_cache& c) { c.set_value(u"New", u"k", u"v"); },
         file + "[New]\nk=v\n"},
        {"new nameless key before the first header", [](cl::ini_cache& c) { c.set_value(u"", u"top", u"1"); },
         "; header comment\n\ntop=1\n[Net]\nrate = 10\nunknown=keep me\n; inside\n\n[other]\nx=1\n[net]\nrate=20\n"},
    };
    for (const row& r : rows) {
        // Loaded afresh for each row, so that no change carries over into the next.
        cl::ini_cache c = load(file);
        r.change(c);
        EXPECT_EQ(merge(c, file), r.expect) << r.what;
    }
}

TEST(ini_merge, deleted_keys_lose_every_line_and_later_duplicates_stay)
{
    const std::string file = "[a]\nk=1\nk=2\nx=1\nx=2\n[A]\nk=3\n";
    cl::ini_cache c = load(file);
    // Both k=1 and k=2 have to go: if k=2 stayed, the next load would take it as the first k and
    // the key would be back. A set value replaces only the first line, x=1, because x=2 is hidden
    // behind it. [A] is a later occurrence and is copied as it is.
    c.delete_key(u"a", u"k");
    c.set_value(u"a", u"x", u"9");
    EXPECT_EQ(merge(c, file), "[a]\nx=9\nx=2\n[A]\nk=3\n");
}

TEST(ini_merge, encodings_and_the_nameless_section)
{
    // UTF-8 files start with an empty line; an ANSI file does not get one.
    cl::ini_cache c = load("[a]\nk=1\n");
    c.set_value(u"a", u"k", u"2");
    EXPECT_EQ(merge(c, "[a]\nk=1\n", true), "\n[a]\nk=2\n");
    cl::ini_cache d = load("[a]\nk=1\n");
    d.set_value(u"a", u"k", u"2");
    EXPECT_EQ(merge(d, "[a]\nk=1\n", false), "[a]\nk=2\n");
    // This cache was never loaded, and the file is empty: the merge writes the leading empty line,
    // the header and the key by itself.
    cl::ini_cache e;
    e.set_value(u"a", u"k", u"1");
    EXPECT_EQ(merge(e, "", true), "\n[a]\nk=1\n");

    // The nameless section: its first line is one of its lines.
    const std::string top = "k=1\nj=2\n[a]\n";
    cl::ini_cache f = load(top);
    f.set_value(u"", u"k", u"5");
    EXPECT_EQ(merge(f, top), "k=5\nj=2\n[a]\n");
    cl::ini_cache g = load(top);
    g.set_section(u"", {u"z=1"});
    EXPECT_EQ(merge(g, top), "z=1\n[a]\n");
}

// The nameless section held under a "[]" header below the first section:
// its changes are merged there, not written again above the first header.
TEST(ini_merge, a_nameless_section_under_an_empty_header)
{
    const std::string file = "[a]\nx=1\n[]\nk=1\nj=2\n";
    struct row {
        const char* what;
        void (*change)(cl::ini_cache&);
        std::string after;
    };
    // A new key goes to the end of the "[]" section, here the end of the file. Replacing the lines
    // keeps the header, and removing the section takes it away.
    const row rows[] = {
        {"set", [](cl::ini_cache& c) { c.set_value(u"", u"k", u"5"); }, "[a]\nx=1\n[]\nk=5\nj=2\n"},
        {"delete", [](cl::ini_cache& c) { c.delete_key(u"", u"k"); }, "[a]\nx=1\n[]\nj=2\n"},
        {"new key", [](cl::ini_cache& c) { c.set_value(u"", u"n", u"3"); }, "[a]\nx=1\n[]\nk=1\nj=2\nn=3\n"},
        {"replace", [](cl::ini_cache& c) { c.set_section(u"", {u"z=9"}); }, "[a]\nx=1\n[]\nz=9\n"},
        {"remove", [](cl::ini_cache& c) { c.remove_section(u""); }, "[a]\nx=1\n"},
    };
    for (const row& r : rows) {
        cl::ini_cache c = load(file);
        r.change(c);
        std::string after = merge(c, file);
        EXPECT_EQ(after, r.after) << r.what;
        cl::ini_cache again = load(after);
        // Loading the result must find the same k as the cache: 5 after the set, 1 after the new
        // key, and none after the other three.
        EXPECT_EQ(value_of(again, "", "k"), value_of(c, "", "k")) << r.what;
    }
    // The file lost its "[]" section meanwhile: the change goes under a new
    // "[]" header, not into the last section.
    cl::ini_cache c = load(file);
    c.set_value(u"", u"k", u"5");
    // j=2 is written although it never changed: with its section gone from the file, writing only
    // the changed k would lose it.
    EXPECT_EQ(merge(c, "[a]\nx=1\n"), "[a]\nx=1\n[]\nk=5\nj=2\n");
}

TEST(ini_merge, second_write_back_without_new_changes_keeps_the_file)
{
    const std::string file = "[a]\nk = 1\n\n; c\n[b]\n";
    cl::ini_cache c = load(file);
    c.set_value(u"a", u"k", u"2");
    std::string once = merge(c, file);
    EXPECT_EQ(once, "[a]\nk=2\n\n; c\n[b]\n");
    // The second pass runs over the file the first one wrote, and has to give it back byte for
    // byte, blank line and comment included.
    EXPECT_EQ(merge(c, once), once);
}

TEST(ini_cache, a_key_changed_then_deleted_does_not_come_back)
{
    const std::string file = "[s]\nk=1\nother=2\n";
    cl::ini_cache c = load(file);
    c.set_value(u"s", u"k", u"2");
    // The deletion has to win over the change still pending on the same key, or the merge would
    // write k=2.
    c.delete_key(u"s", u"k");
    std::string written = merge(c, file);
    EXPECT_EQ(written, "[s]\nother=2\n");
    cl::ini_cache again = load(written);
    EXPECT_EQ(value_of(again, "s", "k"), "<none>");

    // Also across a write-back: written, then deleted.
    cl::ini_cache d = load(file);
    d.set_value(u"s", u"new", u"1");
    std::string first = merge(d, file);
    // The first merge put new=1 into the file, so the key is no longer one that lives in memory
    // only. Dropping it without a mark would leave its line there.
    d.delete_key(u"s", u"new");
    EXPECT_EQ(merge(d, first), file);
}

// A write-back that could not write: the snapshot's changes are pending
// again, together with what changed meanwhile, and the next merge writes
// all of them.
TEST(ini_cache, restore_after_a_failed_write_keeps_every_change)
{
    const std::string file = "[a]\nk=1\nd=1\n[gone]\nx=1\n[back]\ny=1\n[kept]\nz=1\n";
    cl::ini_cache c = load(file);
    c.set_value(u"a", u"k", u"2");
    c.delete_key(u"a", u"d");
    c.remove_section(u"gone");
    c.remove_section(u"back");
    c.set_section(u"kept", {u"z=2"});
    c.set_value(u"", u"top", u"1");
    cl::ini_section_list snapshot;
    // Taken directly and not through merge, so that nothing is written and the test can play the
    // failed write.
    c.take_snapshot(snapshot);
    // Meanwhile: a section deleted in the snapshot is named again, another
    // key changes.
    c.set_value(u"back", u"y", u"2");
    c.set_value(u"a", u"n", u"3");
    // What changed after the snapshot is newer and wins where both touch the same section: [back]
    // must not be deleted again, but its old y=1 must not survive either. [gone] stays deleted,
    // and k, d, top and [kept] become pending again beside n=3.
    c.restore_snapshot(snapshot);
    EXPECT_EQ(merge(c, file), "top=1\n[a]\nk=2\nn=3\n[back]\ny=2\n[kept]\nz=2\n");
}

// Copies no text itself: section, key and value come in as views and lines as a pointer, so what
// they refer to has to live as long as the result is used. Here that is literals and the given
// vector.
cl::ini_rewrite change(cl::ini_rewrite_op op, std::u16string_view section, std::u16string_view key = {},
                       std::u16string_view value = {}, const lines_t* lines = nullptr)
{
    return cl::ini_rewrite{op, section, key, value, lines};
}

TEST(ini_rewrite, one_change_on_disk)
{
    const std::string file = "[x]\nk=1\n\n[y]\nk=5\n[x]\nk=2\nk=3\n";
    const lines_t given = {u"a=1", u";c"};
    struct row {
        cl::ini_rewrite change;
        std::string expect;
    };
    // Unlike the cache's merge, a rewrite reaches every section of the name: put_string and
    // delete_key act on the first k in both [x] sections, so k=3 stays, and delete_section drops
    // both. A new key goes only into the first one. set_section fills the first and leaves the
    // second as a bare header.
    const row rows[] = {
        {change(cl::ini_rewrite_op::put_string, u"X", u"K", u"9"), "[x]\nK=9\n\n[y]\nk=5\n[x]\nK=9\nk=3\n"},
        {change(cl::ini_rewrite_op::put_string, u"y", u"new", u"v"), "[x]\nk=1\n\n[y]\nk=5\nnew=v\n[x]\nk=2\nk=3\n"},
        {change(cl::ini_rewrite_op::put_string, u"z", u"new", u"v"), file + "[z]\nnew=v\n"},
        {change(cl::ini_rewrite_op::put_string, u"x", u"new", u"v"), "[x]\nk=1\n\nnew=v\n[y]\nk=5\n[x]\nk=2\nk=3\n"},
        {change(cl::ini_rewrite_op::delete_key, u"x", u"k"), "[x]\n\n[y]\nk=5\n[x]\nk=3\n"},
        {change(cl::ini_rewrite_op::delete_section, u"x"), "[y]\nk=5\n"},
        {change(cl::ini_rewrite_op::set_section, u"x", {}, {}, &given), "[x]\na=1\n;c\n[y]\nk=5\n[x]\n"},
        {change(cl::ini_rewrite_op::set_section, u"q", {}, {}, &given), file + "[q]\na=1\n;c\n"},
    };
    for (const row& r : rows) {
        memory_file f(file);
        EXPECT_TRUE(cl::ini_rewrite_lines(f.source(), f.sink(), r.change, false));
        EXPECT_EQ(join(f.out), r.expect) << n(std::u16string(r.change.section));
    }
    // A file with a byte-order mark gets one empty first line.
    memory_file f("[a]\n");
    EXPECT_TRUE(cl::ini_rewrite_lines(f.source(), f.sink(), change(cl::ini_rewrite_op::put_string, u"a", u"k", u"1"), true));
    EXPECT_EQ(join(f.out), "\n[a]\nk=1\n");
}

TEST(ini_scan, reads_on_disk)
{
    // The two [x] sections tell the reads apart: the section read stops after the first one and
    // skips its blank line, while the names list has x twice, where the cache would give it once.
    const std::string file = "[net]\n Rate = 10\t20 \n[x]\n;c\nk=1\nother\n\n[x]\nk=2\n[empty]\n\n[y]\n";
    std::u16string v;
    memory_file a(file);
    ASSERT_TRUE(cl::ini_scan_value(a.source(), u"NET", u"rate", v));
    EXPECT_EQ(v, u"10 20");
    memory_file b(file);
    EXPECT_FALSE(cl::ini_scan_value(b.source(), u"net", u"missing", v));
    lines_t lines;
    memory_file c(file);
    ASSERT_TRUE(cl::ini_scan_section(c.source(), u"x", lines, 3));
    EXPECT_EQ(lines, (lines_t{u";c", u"k=1", u"other"}));
    memory_file d(file);
    // A section without lines counts as found, and the three lines left from the read before are
    // cleared.
    EXPECT_TRUE(cl::ini_scan_section(d.source(), u"empty", lines, 3));
    EXPECT_TRUE(lines.empty());
    memory_file e(file);
    cl::ini_scan_section_names(e.source(), lines);
    EXPECT_EQ(lines, (lines_t{u"net", u"x", u"x", u"empty", u"y"}));
}

}  // namespace
