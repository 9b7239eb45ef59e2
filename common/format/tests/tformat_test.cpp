// tformat_test.cpp: formatted text reaching a tracer list: in one piece, or
// staged 31 characters at a time without flushing.
#include "common/format/tformat.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct collect : cl::trace_base {
    std::vector<std::string> pieces;
    std::string flags;
    void write(std::string_view t, bool may_flush) override
    {
        pieces.emplace_back(t);
        flags += may_flush ? 'f' : '-';
    }
    void flush(bool) override {}
};

TEST(tformat, several_format_texts_reach_the_list_in_one_write)
{
    cl::tracer list;
    collect sink;
    cl::tracer_add(&list, &sink);
    {
        cl::basic_tformat f(&list);
        f.set_format("line %?\n");
        f.add(1);
        f.set_format("line %? of %?\n");
        f.add(2);
        f.set_format("end");   // the rest of the previous text comes first
        EXPECT_TRUE(sink.pieces.empty());   // nothing before the end
    }
    ASSERT_EQ(sink.pieces.size(), 1u);
    EXPECT_EQ(sink.pieces[0], "line 1\nline 2 of \nend");
    EXPECT_EQ(sink.flags, "f");

    cl::trace_format(&list, "tx %?: %? bytes\n", 3, 1514);
    EXPECT_EQ(sink.pieces.back(), "tx 3: 1514 bytes\n");
    cl::trace_format(nullptr, "dropped %?", 1);   // a null list drops the text
    EXPECT_EQ(sink.pieces.size(), 2u);
}

TEST(tformat, t1format_passes_on_31_characters_at_a_time)
{
    cl::tracer list;
    collect sink;
    cl::tracer_add(&list, &sink);
    const std::string long_text(70, 'x');
    { cl::t1format(&list, "[%?]").add(long_text); }
    ASSERT_EQ(sink.pieces.size(), 3u);
    EXPECT_EQ(sink.pieces[0], "[" + std::string(30, 'x'));
    EXPECT_EQ(sink.pieces[1], std::string(31, 'x'));
    EXPECT_EQ(sink.pieces[2], std::string(9, 'x') + "]");
    EXPECT_EQ(sink.flags, "---");   // never a flushing write

    sink.pieces.clear();
    { cl::t1format(&list, "%5?|%-3c|").add(42, 'z'); }
    ASSERT_EQ(sink.pieces.size(), 1u);
    EXPECT_EQ(sink.pieces[0], "   42|z  |");

    sink.pieces.clear();
    { cl::t1format(&list, "%?").add(std::string(31, 'y')); }
    EXPECT_EQ(sink.pieces, std::vector<std::string>{std::string(31, 'y')});   // no empty tail

    { cl::t1format(nullptr, "dropped %?").add(1); }
}

}  // namespace
