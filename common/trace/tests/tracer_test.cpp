// tracer_test.cpp: tracer lists: membership, fan-out in order, disabled lists
// falling back to the early buffer.
#include "common/trace/tracer.h"

#include <gtest/gtest.h>

namespace {

struct collect : cl::trace_base {
    std::string text;
    std::string flags;
    void write(std::string_view t, bool may_flush) override
    {
        text += t;
        flags += may_flush ? 'f' : '-';
    }
    void flush(bool) override { flags += 'F'; }
};

TEST(tracer, add_remove_and_contains)
{
    cl::tracer list;
    collect a, b;
    EXPECT_TRUE(cl::tracer_add(&list, &a));
    EXPECT_FALSE(cl::tracer_add(&list, &a));   // a second add is refused
    EXPECT_TRUE(cl::tracer_add(&list, &b));
    EXPECT_TRUE(cl::tracer_contains(&list, &b));
    EXPECT_TRUE(cl::tracer_remove(&list, &a));
    EXPECT_FALSE(cl::tracer_remove(&list, &a));
    EXPECT_FALSE(cl::tracer_contains(&list, &a));
    EXPECT_TRUE(cl::tracer_add(nullptr, &a));
    EXPECT_FALSE(cl::tracer_contains(nullptr, &a));
}

TEST(tracer, writers_reach_every_sink_once_with_their_flush_flag)
{
    cl::tracer list, other;
    collect a, b;
    cl::tracer_add(&list, &a);
    cl::tracer_add(&other, &a);
    cl::tracer_add(&other, &b);
    cl::tracer_add_all(&list, &other);   // a is there already; b joins
    ASSERT_EQ(list.sinks.size(), 2u);
    cl::trace_write(&list, "one ");
    cl::trace_write_noflush(&list, "two ");
    cl::trace_write_w(&list, u"drei \u00e4");
    cl::tracer_flush(&list);
    EXPECT_EQ(a.text, "one two drei \xc3\xa4");
    EXPECT_EQ(b.text, a.text);
    EXPECT_EQ(a.flags, "f-fF");
    cl::trace_write(nullptr, "dropped");
}

TEST(tracer, disabled_list_writes_to_the_early_buffer_up_to_255_characters)
{
    cl::tracer list;
    collect a;
    cl::tracer_add(&list, &a);
    cl::tracer_disable(&list);
    EXPECT_TRUE(cl::tracer_add(&list, &a));    // a disabled list accepts and ignores
    EXPECT_TRUE(cl::tracer_remove(&list, &a));
    cl::trace_early_clear();
    cl::trace_write(&list, "late \xe4 text\n");
    EXPECT_EQ(cl::trace_early_text(), u"late ? text\n");
    EXPECT_TRUE(a.text.empty());
    cl::trace_write_w(&list, std::u16string(300, u'x'));
    EXPECT_EQ(cl::trace_early_text().size(), 255u);
    cl::trace_early_clear();
}

}  // namespace
