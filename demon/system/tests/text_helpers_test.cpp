// text_helpers_test.cpp: the tray program's library operations in one
// table each: option words, version numbers, placeholders, quoting, open
// flags, class scans and the dial-up calls without their library.
#include "demon/system/text_helpers.h"

#include <gtest/gtest.h>

#include "common/dll/dll_cache.h"
#include "common/text/char_class.h"
#include "demon/system/ras_calls.h"
#include "demon/system/version_text.h"
#include "platform/machine/test_root.h"

namespace {

// Holds one table or a few direct calls for each helper: option search, wide version numbers,
// placeholders, quoting, open modes, class scans and dial-up. The tests share no state, but the
// dial-up test drops the program's cached library functions before it calls.
TEST(text_helpers, option_words_stand_alone)
{
    struct row {
        const char* text;
        const char* option;
        int at;   // -1: not found
    };
    const row rows[] = {
        {"x -d1", "-d", 2},         {"x -dx", "-d", -1},      {"x-d", "-d", -1},        {"-d", "-d", 0},
        {"x -d_", "-d", -1},        {"x\t-d.", "-d", 2},       {"-dx -d", "-d", 4},      {"", "-d", -1},
        {"a -html_tu", "-html_tu", 2}, {"a -html_tux", "-html_tu", -1},
        {"-UNINSTALL", "-uninstall", 0}, {"a -uninstall2", "-UnInstall", 2}, {"-updateuninstall", "-update", -1},
    };
    for (const row& r : rows) {
        const char* found = demon::find_cmdline_option(r.text, r.option);
        EXPECT_EQ(found ? int(found - r.text) : -1, r.at) << r.text;
    }
    // A null text is allowed and finds nothing.
    EXPECT_EQ(demon::find_cmdline_option(nullptr, "-d"), nullptr);
}

TEST(text_helpers, wide_version_strings_read_as_numbers)
{
    // The second part is cut to two digits, so 100 counts as 10 and the sum is 13100005.
    EXPECT_EQ(demon::wstr_version_to_int(u" 13.100.5", 2, 4), 13u * 1000000 + 10u * 10000 + 5);
    // With no second part the number is scaled by the two digits only: 13 * 100, not 13000000.
    EXPECT_EQ(demon::wstr_version_to_int(u"13", 2, 4), 1300u);
}

TEST(text_helpers, numbered_placeholders_fill_in_order)
{
    struct row {
        const char16_t* text;
        std::vector<const char16_t*> args;
        const char16_t* out;
    };
    // Two digits are read as one number, so %10 takes the tenth argument and not the first
    // followed by a 0. A percent sign without a number stays in the text.
    const row rows[] = {
        {u"%2 of %1", {u"a", u"b"}, u"b of a"},
        {u"%x %1%", {u"a"}, u"%x a%"},
        {u"%1 and %1", {u"long text"}, u"long text and long text"},
        {u"%10 %1", {u"a", u"b", u"c", u"d", u"e", u"f", u"g", u"h", u"i", u"j"}, u"j a"},
        {u"%1%2", {nullptr, u"a", u"b"}, u"ab"},   // a null argument takes no number
        {u"%1 %2", {u"%2", u"x"}, u"%2 x"},       // inserted text is not searched again
    };
    for (const row& r : rows) {
        demon::positional_format f(r.text);
        for (const char16_t* a : r.args) f.arg(a);
        EXPECT_EQ(f.str(), r.out);
    }
}

TEST(text_helpers, quoting_keeps_quoted_strings)
{
    struct row {
        const char16_t *in, *quoted, *unquoted;
    };
    // A single quote mark is no quoted string, so it is wrapped like other text and not stripped;
    // two marks are a quoted empty string.
    const row rows[] = {
        {u"\"", u"\"\"\"", u"\""},
        {u"a b", u"\"a b\"", u"a b"},
        {u"\"a b\"", u"\"a b\"", u"a b"},
        {u"", u"\"\"", u""},
        {u"\"\"", u"\"\"", u""},
    };
    for (const row& r : rows) {
        std::u16string s = r.in;
        demon::quote_w(s);
        EXPECT_EQ(s, r.quoted);
        EXPECT_EQ(demon::unquote(r.in), r.unquoted);
    }
    // Every ampersand is doubled, also those that already stand in pairs: two become four.
    EXPECT_EQ(demon::escape_menu_text(u"A&B && C"), u"A&&B &&&& C");
}

TEST(text_helpers, open_modes_give_runtime_flags)
{
    struct row {
        const char* mode;
        uint32_t flags;
    };
    // A mode without t is binary, 0x8000, and t gives 0x4000 instead. For "ab" that is 0x8000 with
    // create 0x100, append 8 and write 1, together 0x8109. An unknown letter such as x adds
    // nothing.
    const row rows[] = {{"r+", 0x8002}, {"wt", 0x4301}, {"ab", 0x8109}, {"r", 0x8000}, {"w+b", 0x8302},
                        {"rtD", 0x4040}, {"rRST", 0x9030}, {"rx", 0x8000}};
    for (const row& r : rows) EXPECT_EQ(demon::open_mode_flags(r.mode), r.flags) << r.mode;
}

TEST(text_helpers, narrow_class_scans_stop_at_the_end)
{
    const char text[] = " \t x";
    const char* at = text;
    // The pointer moves past three blanks to the x, and the answer tells whether it moved; the
    // second call stands on the x and answers false.
    EXPECT_TRUE(demon::text_scanner::skip_class(at, cl::cc_space));
    EXPECT_EQ(at, text + 3);
    EXPECT_FALSE(demon::text_scanner::skip_class(at, cl::cc_space));
    const char end[] = "ab";
    at = end;
    // The mask includes the terminator's own class, yet the scan must not step over it.
    EXPECT_TRUE(demon::text_scanner::skip_class(at, cl::cc_alpha | cl::cc_nul));
    EXPECT_EQ(*at, 0);   // never over the terminator
    const char high[] = "\xe4";
    at = high;
    // A byte above 127 belongs to no class, even with every bit of the mask set.
    EXPECT_FALSE(demon::text_scanner::skip_class(at, 0xFFFF));
}

TEST(text_helpers, dial_up_without_its_library_is_unavailable)
{
    machine::test_root root;
    // Without this, functions found by an earlier test would be used instead of being looked up
    // under this root.
    cl::release_static_dll_funcs();
    void* connection = nullptr;
    EXPECT_EQ(demon::ras_dial(nullptr, nullptr, nullptr, 0, nullptr, &connection), 120u);
    EXPECT_EQ(connection, nullptr);
    EXPECT_EQ(demon::ras_get_entry_dial_params(nullptr, nullptr, nullptr), 120u);
}

}  // namespace
