// tracer_test.cpp: tracer lists: membership, fan-out in order, disabled lists
// falling back to the early buffer, and writers on several threads while the
// list changes under them.
#include "common/trace/tracer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

// A heap sink that knows when it was taken off its list: a write after that
// (or one still under way when the removal returned) is a fault, and a write
// after it was freed is one that the address sanitizer reports.
struct checked_sink final : cl::trace_base {
    std::atomic<int> inside{0};
    std::atomic<bool> removed{false};
    std::atomic<int>* late_writes;
    explicit checked_sink(std::atomic<int>* late) : late_writes(late) {}
    void write(std::string_view text, bool) override
    {
        inside.fetch_add(1);
        if (removed.load() || text.empty())
            late_writes->fetch_add(1);
        inside.fetch_sub(1);
    }
    void flush(bool) override {}
};

// Writers on several threads while sinks join and leave the list and are
// freed as soon as tracer_remove returns (the list's storage changes with
// every step), and at last the list is disabled under them.
TEST(tracer, writers_and_changes_at_once_never_reach_a_removed_sink)
{
    cl::tracer list;
    std::atomic<int> late{0};
    checked_sink resident(&late);   // stays until the list is disabled
    cl::tracer_add(&list, &resident);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> lines{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            while (!stop.load()) {
                if (t % 2)
                    cl::trace_write(&list, "line\n");
                else
                    cl::trace_write_w(&list, u"line\n");
                lines.fetch_add(1);
                // Between lines, outside any walk: on a machine with fewer
                // cores than threads a change then waits for a walk to end,
                // not for a writer preempted inside one to run again.
                std::this_thread::yield();
            }
        });
    for (int round = 0; round < 2000; ++round) {
        std::vector<std::unique_ptr<checked_sink>> guests;
        for (int i = 0; i < 1 + round % 5; ++i) {
            guests.push_back(std::make_unique<checked_sink>(&late));
            ASSERT_TRUE(cl::tracer_add(&list, guests.back().get()));
        }
        for (auto& g : guests) {
            ASSERT_TRUE(cl::tracer_remove(&list, g.get()));
            EXPECT_EQ(g->inside.load(), 0) << "a writer was still inside after the removal";
            g->removed = true;
            g.reset();
        }
    }
    uint64_t before = lines.load();
    while (lines.load() < before + 100)   // the writers are still at work
        std::this_thread::yield();
    cl::tracer_disable(&list);
    EXPECT_EQ(resident.inside.load(), 0);
    resident.removed = true;
    stop = true;   // lines still written go to the fallback output
    for (auto& w : writers)
        w.join();
    EXPECT_EQ(late.load(), 0);
    cl::trace_early_clear();
}

}  // namespace
