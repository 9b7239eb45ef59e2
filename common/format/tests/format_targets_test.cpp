// format_targets_test.cpp: where the text goes: own strings, fixed buffers
// with their cut and terminator, moving pointers, callers' strings.
#include "common/format/format_targets.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/format/format.h"

namespace {

TEST(format_targets, fixed_buffer_keeps_room_for_the_terminator)
{
    struct row { size_t size; const char* expected; };
    const row rows[] = {{8, "0123456"}, {1, ""}, {11, "0123456789"}, {12, "0123456789"}};
    for (const row& r : rows) {
        char buf[16];
        std::memset(buf, '#', sizeof buf);
        { cl::basic_sformat<char>(buf, r.size, "%?").add("0123456789"); }
        EXPECT_STREQ(buf, r.expected) << r.size;
        EXPECT_EQ(buf[r.size], '#') << "wrote past the buffer of " << r.size;
    }

    char none[2] = {'#', '#'};
    { cl::basic_sformat<char>(none, 0, "abc%?").add(5); }
    EXPECT_EQ(none[0], '#');   // size 0: not even a terminator

    char16_t wide[6];
    EXPECT_EQ(cl::format_buf(wide, 6, u"%?-%?", 123, u"abc"), 5u);
    EXPECT_EQ(std::u16string(wide), u"123-a");
}

TEST(format_targets, fixed_buffer_is_terminated_by_the_destructor_only)
{
    char buf[8];
    std::memset(buf, '#', sizeof buf);
    {
        cl::basic_sformat<char> f(buf, sizeof buf, "abc%?def");
        EXPECT_EQ(std::string(buf, 4), "abc#");
        EXPECT_EQ(f.position(), buf + 3);
    }
    EXPECT_STREQ(buf, "abcdef");   // the rest of the format text, then the NUL
}

TEST(format_targets, moving_pointer_continues_where_the_last_text_ended)
{
    char buf[16];
    char* pos = buf;
    { cl::basic_spformat(&pos, buf + sizeof buf, "%?:").add(12); }
    EXPECT_EQ(pos, buf + 3);
    EXPECT_EQ(*pos, 0);
    { cl::basic_spformat(&pos, buf + sizeof buf, "%?").add("next"); }
    EXPECT_STREQ(buf, "12:next");

    // Full: the pointer stands on the last character, which holds the NUL.
    char small[4];
    char* p = small;
    { cl::basic_spformat(&p, small + sizeof small, "%?").add("abcdef"); }
    EXPECT_EQ(p, small + 3);
    EXPECT_STREQ(small, "abc");
}

TEST(format_targets, string_target_appends)
{
    std::string s = "head ";
    { cl::basic_strformat<char>(s, "%? %?").add(1); }
    EXPECT_EQ(s, "head 1 ");

    std::u16string w = u">";
    {
        cl::basic_strformat<char16_t> f(w);
        f.set_format(u"%?,");
        f.add(7);
        f.set_format(u"%?;");   // a second text on the same target continues it
        f.add(u"x");
    }
    EXPECT_EQ(w, u">7,x;");

    std::string t;
    cl::format_append(t, "%04x", 0xbeef);
    cl::format_append(t, "%?", "!");
    EXPECT_EQ(t, "beef!");
}

TEST(format_targets, own_string_is_kept_for_str)
{
    cl::basic_format<char> f("a%?b%?c");
    f.add(1);
    EXPECT_EQ(f.str(), "a1bc");
    EXPECT_EQ(f.str(), "a1bc");   // a copy each time
    EXPECT_EQ(cl::format("%?", 5), "5");
    { cl::basic_format<char> unused("text %?"); }   // dropped without a trace
}

TEST(format_targets, arguments_before_a_format_text_are_appended)
{
    // A target without a format text prints its arguments plainly.
    std::string s;
    { cl::basic_strformat<char>(s).add(1, "a", -2); }
    EXPECT_EQ(s, "1a-2");
}

}  // namespace
