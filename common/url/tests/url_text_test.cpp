// url_text_test.cpp: URL escaping and unescaping, query and path splitting,
// query parsing, header parameters, quoted tokens and the number readers.
#include "common/url/url_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Copies the views into strings that own their characters, so the result does not depend on the
// splitter and compares directly with a row's list.
template <class C>
std::vector<std::basic_string<C>> parts_of(const cl::text_splitter<C>& s)
{
    std::vector<std::basic_string<C>> v;
    for (auto p : s) v.emplace_back(p);
    return v;
}

using strings = std::vector<std::string>;

TEST(url_escape, escapes_all_but_unreserved)
{
    struct row { std::string in, out; };
    // The scheme is kept only at the very start and in lower case; elsewhere its colon becomes
    // "%3a". The explicit length 4 keeps the leading NUL byte in the string.
    const row rows[] = {
        {"a b\\c", "a%20b/c"},
        {"\xE9", "%e9"},
        {"AZaz09-._~", "AZaz09-._~"},
        {"http://host/a b", "http://host/a%20b"},
        {"https://host/x?y=1&z", "https://host/x%3fy%3d1%26z"},
        {"x http://y", "x%20http%3a//y"},
        {"HTTP://y", "HTTP%3a//y"},
        {std::string("\0\x7f\xff+", 4), "%00%7f%ff%2b"},
        {"", ""},
    };
    for (const row& r : rows) EXPECT_EQ(cl::url_escape(r.in), r.out) << r.in;
}

TEST(url_unescape, decodes_percent_and_plus)
{
    struct row { std::string in, out; };
    // Reading stops at the first character that is no hex digit, so "%4g" gives byte 4 and "%zz"
    // byte 0. In "%%41" the pair after the first "%" is "%4", which reads as 0, and the "1" is
    // left over. Its expected literal is split because "\01" would be a single octal escape.
    const row rows[] = {
        {"a%20b", "a b"},
        {"%2B", "+"},
        {"+", " "},
        {"a%", "a%"},
        {"a%4", "a%4"},
        {"%4g", std::string("\x04", 1)},
        {"%zz", std::string("\0", 1)},
        {"% 4", std::string("\x04", 1)},
        {"%e9%E9", "\xE9\xE9"},
        {"%%41", std::string("\0" "1", 2)},
        {"", ""},
    };
    for (const row& r : rows) EXPECT_EQ(cl::url_unescape(r.in), r.out) << r.in;
}

TEST(url_text, escape_and_unescape_round_trip)
{
    std::string all;
    // The counter is an int because an 8-bit one could never reach 256. The slashes are left out
    // since a backslash comes back as "/".
    for (int c = 0; c < 256; ++c)
        if (c != '/' && c != '\\') all += char(c);
    EXPECT_EQ(cl::url_unescape(cl::url_escape(all)), all);
    EXPECT_EQ(cl::url_unescape(cl::url_escape("a/b c")), "a/b c");
}

TEST(split_query_string, trims_and_drops_empty_parts)
{
    struct row { std::string in; strings out; };
    // Blanks go only from the ends of a part, so "a = 1" keeps its inner ones.
    const row rows[] = {
        {"a=1&b=2", {"a=1", "b=2"}},
        {"&& a = 1 &&", {"a = 1"}},
        {"  ", {}},
        {"", {}},
        {"x&\t y\r\n&z", {"x", "y", "z"}},
        {"a b&c", {"a b", "c"}},
    };
    for (const row& r : rows) EXPECT_EQ(parts_of(cl::split_query_string(r.in)), r.out) << r.in;
}

TEST(split_query_string, views_survive_a_move)
{
    cl::query_splitter s = cl::split_query_string("first-part-long-enough-for-heap&second");
    // The move hands over the character buffer itself, so the views must still find the same text.
    cl::query_splitter moved = std::move(s);
    // ASSERT ends the test on a wrong count, before the indexing below could read past the end.
    ASSERT_EQ(moved.size(), 2u);
    EXPECT_EQ(moved[0], "first-part-long-enough-for-heap");
    EXPECT_EQ(moved[1], "second");
}

TEST(split_path_parts, splits_at_both_slashes)
{
    struct row { std::u16string in; std::vector<std::u16string> out; };
    // Leading, doubled and trailing separators leave no part, whichever slash they use.
    const row rows[] = {
        {u"/stats/ping", {u"stats", u"ping"}},
        {u"\\a\\\\b/ c /", {u"a", u"b", u"c"}},
        {u"//", {}},
        {u"\u00e9 x", {u"\u00e9 x"}},
    };
    for (const row& r : rows) EXPECT_EQ(parts_of(cl::split_path_parts(r.in)), r.out);
}

TEST(parse_query_text, names_and_values)
{
    using map = std::map<std::string, std::string>;
    struct row { std::string in; map out; };
    // A value is taken only from exactly two pieces: "a=b=c" has three and gets an empty value,
    // "a==b" has two because the empty middle is dropped, and "=v" has one, which becomes the
    // name. Splitting comes before unescaping, so "%3d" and "%26" end up as ordinary characters.
    const row rows[] = {
        {"a=1&b=%41+c", {{"a", "1"}, {"b", "A c"}}},
        {"x", {{"x", ""}}},
        {"a=b=c", {{"a", ""}}},
        {"a==b", {{"a", "b"}}},
        {" & & a = 1 & ", {{"a", "1"}}},
        {"=", {}},
        {"a=1&=", {{"a", "1"}}},
        {"= = &==", {}},
        {"a=1&a=2", {{"a", "2"}}},
        {"%61%3d=%26", {{"a=", "&"}}},
        {"=v", {{"v", ""}}},
    };
    for (const row& r : rows) {
        // A fresh map for each row, since parse_query_text adds to the map without clearing it.
        map m;
        cl::parse_query_text(r.in, m);
        EXPECT_EQ(m, r.out) << r.in;
    }
}

TEST(unquote_value, quoted_delimited_and_blank_ended)
{
    struct row { std::string in; const char* delims; std::string out; std::size_t used; };
    // A quoted token ends behind its closing quote, 5 for "abc" in quotes, and leaves the comma;
    // the unquoted abc,def counts the comma and gives 4.
    const row rows[] = {
        {"", ",", "", 0},
        {"\"abc\",x", ",", "abc", 5},
        {"\"a\\\"b\\\\c\" rest", nullptr, "a\"b\\c", 9},
        {"\"open", ",", "open", 5},
        {"\"a,b\"", ",", "a,b", 5},
        {"abc,def", ",", "abc", 4},
        {"abc", ",", "abc", 4},
        {"ab cd", nullptr, "ab", 3},
        {"ab;cd,e", ",;", "ab", 3},
        {"\"end\\", ",", "end", 5},
    };
    for (const row& r : rows) {
        // No row expects 99, so a call that leaves used untouched fails.
        std::size_t used = 99;
        EXPECT_EQ(cl::unquote_value(r.in, r.delims, &used), r.out) << r.in;
        EXPECT_EQ(used, r.used) << r.in;
    }
    EXPECT_EQ(cl::unquote_value("x y", nullptr), "x");
}

TEST(header_param, digest_values)
{
    const std::string digest =
        "Digest username=\"bob\", realm=\"kv\", nonce=\"ab\\\"cd\", uri=\"/a,b?c=1\", "
        "qop=auth, nc=00000001, cnonce=\"x nc=5\", response=\"f00\"";
    struct row { std::string value, name, out; };
    // The letters "nc" also occur inside nonce, cnonce and quoted values; only an unquoted match
    // at the start of a name counts. "nc, nc=1" gives nothing because the first match has no "=".
    const row rows[] = {
        {digest, "username", "bob"},
        {digest, "nonce", "ab\"cd"},
        {digest, "uri", "/a,b?c=1"},
        {digest, "qop", "auth"},
        {digest, "nc", "00000001"},
        {digest, "response", "f00"},
        {digest, "opaque", ""},
        {"cnonce=\"1\"", "nc", ""},
        {"a=\"nc=1\"", "nc", ""},
        {"nc, nc=1", "nc", ""},
        {"x=1,nc = 7 ,y", "nc", "7"},
        {"Nc=1", "nc", ""},
        {"nc=", "nc", ""},
        {"nc=\"  a b \"", "nc", "a b"},
        {"", "nc", ""},
    };
    for (const row& r : rows) EXPECT_EQ(cl::header_param(r.value, r.name), r.out) << r.value << " / " << r.name;
}

TEST(narrow_to_int, hex_unless_prefixed)
{
    struct row { std::string in; bool prefix; int32_t out; };
    // Without prefixes "0n10" stops at the n and gives 0; a sign switches prefixes off too, so
    // "-0n10" is also 0. "0y102" reads binary 10, which is 2, and stops at the last digit.
    // "100000001" is 2^32 + 1 and wraps to 1.
    const row rows[] = {
        {"10", true, 16},
        {"0n10", true, 10},
        {"0n10", false, 0},
        {"0x10", true, 16},
        {"0o17", true, 15},
        {"0y101", true, 5},
        {"0y102", true, 2},
        {"0o8", true, 0},
        {"-ff", true, -255},
        {"-0n10", true, -0x0},
        {"00000001", true, 1},
        {"7G", false, 7},
        {" +1f", false, 31},
        {"", true, 0},
        {"  ", true, 0},
        {"-", true, 0},
        {"ffffffff", false, -1},
        {"100000001", false, 1},
        {"0", true, 0},
        {"0N10", true, 0},
    };
    for (const row& r : rows) {
        EXPECT_EQ(cl::narrow_str_to_int(r.in, r.prefix), r.out) << r.in;
        EXPECT_EQ(cl::narrow_view_to_int(r.in, r.prefix), r.out) << r.in;
    }
    // The view covers only "12"; a reader that ran on to the terminator would return 0x123.
    EXPECT_EQ(cl::narrow_view_to_int(std::string_view("123", 2), false), 0x12);
}

}  // namespace
