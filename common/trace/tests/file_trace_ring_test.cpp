// file_trace_ring_test.cpp: the file trace's ring without a file: line
// prefix under the fake clock, CR LF handling, continuation of a line,
// growth, overflow with its marker, stop, and taking or dropping the ring.
#include "common/trace/file_trace.h"

#include <gtest/gtest.h>

#include <string>

#include "common/timer/passive_timer.h"
#include "platform/nt/clock.h"

namespace {

// 13:45:01.123 on the fake clock's first day.
constexpr int64_t at_134501_123 =
    nt::fake_clock::default_start + ((13 * 60 + 45) * 60 + 1) * nt::units_per_second + 123 * nt::units_per_ms;
// The character between seconds and milliseconds depends on the build: a dot in the driver, a
// tilde in programs.
const std::string clock_stamp = cl::kernel_build ? "134501.123 " : "134501~123 ";

// Members are destroyed in reverse order, so the trace goes before the timer it points to. The
// timer's thread is not started here, so no flush job empties the ring between a write and its
// check.
struct ring_fixture {
    nt::fake_clock clock{at_134501_123};
    cl::passive_timer timer{"slow"};
    cl::file_trace trace{&timer};

    // A memory ring of exactly size bytes that never grows.
    void fixed_ring(int32_t size, bool stamps, bool crlf)
    {
        // Equal start and maximum sizes rule out growth, and a threshold of 1 << 30 bytes lies far
        // above what these tests write, so the text stays in the ring.
        trace.set_buffer(size, size, 1 << 30, true);
        trace.set_time_stamp(stamps, stamps);
        trace.set_crlf(crlf);
        EXPECT_EQ(trace.buffer_size(), size);
    }
};

TEST(file_trace, lines_get_the_time_prefix_and_end_in_cr_lf)
{
    struct row {
        const char* name;
        bool stamps, crlf;
        std::vector<std::string> writes;
        std::string ring;
    };
    // The row that continues a line shows that a prefix belongs to the start of a line, not to a
    // write: "ab" and "c\nd" give one prefix before "abc" and one before "d", and the later "e"
    // joins "d" without another.
    const row rows[] = {
        {"two lines", true, true, {"a\r\nb\n"}, clock_stamp + "a\r\n" + clock_stamp + "b\r\n"},
        {"lf becomes cr lf", false, true, {"x\n"}, "x\r\n"},
        {"cr lf stays", false, true, {"x\r\n"}, "x\r\n"},
        {"both off: byte for byte", false, false, {"x\r\ny\nz"}, "x\r\ny\nz"},
        {"stamps without cr lf", true, false, {"a\nb\n"}, clock_stamp + "a\n" + clock_stamp + "b\n"},
        {"line continued without a prefix", true, true, {"ab", "c\nd", "e\n"},
         clock_stamp + "abc\r\n" + clock_stamp + "de\r\n"},
        {"empty lines get a prefix", true, true, {"\n\n"}, clock_stamp + "\r\n" + clock_stamp + "\r\n"},
    };
    for (const row& r : rows) {
        // A new sink for each row keeps an unfinished line, such as the "z" without a line feed,
        // from running into the next row.
        ring_fixture f;
        f.fixed_ring(4096, r.stamps, r.crlf);
        for (const std::string& w : r.writes)
            f.trace.write(w, true);
        EXPECT_EQ(f.trace.take_buffer(), r.ring) << r.name;
        // Taking the text must also empty the ring.
        EXPECT_EQ(f.trace.pending_bytes(), 0) << r.name;
    }
}

TEST(file_trace, the_prefix_follows_the_clock_and_the_time_stamp_setting)
{
    ring_fixture f;
    f.fixed_ring(4096, true, true);
    f.trace.write("a\n", true);
    f.clock.advance_ms(1);
    f.trace.write("b\n", true);
    // From here the stamp has seconds only, so "c" at 13:45:01.124 gets "134501 ". A second later
    // "d" gets "134502 ". Lines already in the ring keep the prefix they were written with.
    f.trace.set_time_stamp(true, false);
    f.trace.write("c\n", true);
    f.clock.advance_ms(1000);
    f.trace.write("d\n", true);
    f.trace.set_time_stamp(false, false);
    f.trace.write("e\n", true);
    const std::string ms_124 = cl::kernel_build ? "134501.124 " : "134501~124 ";
    EXPECT_EQ(f.trace.take_buffer(), clock_stamp + "a\r\n" + ms_124 + "b\r\n134501 c\r\n134502 d\r\ne\r\n");
}

TEST(file_trace, a_full_ring_drops_its_oldest_bytes_and_marks_the_gap)
{
    struct row {
        const char* name;
        int32_t size, before, added, dropped;
        bool crlf;
        int32_t kept_of_added;   // bytes of the new text that fit
    };
    // The marker takes 17 bytes, or 19 with CR LF. In the second row 3000 - 1024 = 1976 old bytes
    // stay, and with the marker 1993 are used, which leaves 4096 - 1993 = 2103 for the new text;
    // its tail is cut. In the third row only 1000 bytes are pending, so 500 go instead of 1024,
    // and 500 + 17 + 3500 = 4017 fits.
    const row rows[] = {
        {"an eighth above 8192", 8192, 8000, 500, 1024, false, 500},
        {"1024 below 8192, new text cut", 4096, 3000, 3000, 1024, false, 2103},
        {"half of what is pending", 4096, 1000, 3500, 500, false, 3500},
        {"cr lf marker", 4096, 4000, 100, 1024, true, 100},
    };
    for (const row& r : rows) {
        ring_fixture f;
        f.fixed_ring(r.size, false, r.crlf);
        std::string old_text, new_text;
        // The repeating alphabet, lower case for old and upper case for new text, makes a cut at
        // the wrong byte show up in the comparison.
        for (int32_t i = 0; i < r.before; ++i)
            old_text += char('a' + i % 26);
        for (int32_t i = 0; i < r.added; ++i)
            new_text += char('A' + i % 26);
        f.trace.write(old_text, true);
        f.trace.write(new_text, true);
        std::string marker = r.crlf ? "\r\nbuffer overflow\r\n" : "\nbuffer overflow\n";
        EXPECT_EQ(f.trace.take_buffer(), old_text.substr(r.dropped) + marker + new_text.substr(0, r.kept_of_added))
            << r.name;
        // The marker is written once.
        f.trace.write("z", true);
        EXPECT_EQ(f.trace.take_buffer(), "z") << r.name;
    }
}

TEST(file_trace, the_ring_grows_by_half_up_to_its_maximum)
{
    struct row {
        int32_t start, maximum, grown;
    };
    // Half as much again is rounded up to a multiple of 16: 4100 gives 6150 and then 6160. The
    // maximum caps the result, so 4096 stops at 5000 instead of 6144, and a ring already at its
    // maximum keeps its size.
    const row rows[] = {{4096, 0x10000, 6144}, {4100, 0x10000, 6160}, {0x8000, 0x8000, 0x8000}, {4096, 5000, 5000}};
    for (const row& r : rows) {
        ring_fixture f;
        f.trace.set_buffer(r.start, r.maximum, 1 << 30, true);
        f.trace.set_time_stamp(false, false);
        EXPECT_EQ(f.trace.buffer_size(), r.start);
        // One byte more than seven eighths of the ring, 3585 for 4096, is enough to make it grow,
        // although the text would still fit.
        f.trace.write(std::string(size_t(r.start) * 7 / 8 + 1, 'g'), true);
        EXPECT_EQ(f.trace.buffer_size(), r.grown) << r.start << " " << r.maximum;
    }
}

TEST(file_trace, text_before_the_first_ring_is_lost)
{
    ring_fixture f;
    f.trace.set_time_stamp(false, false);
    f.trace.set_crlf(false);
    f.trace.write("lost\n", false);   // may not allocate: no ring yet
    EXPECT_EQ(f.trace.buffer_size(), 0);
    f.trace.write("kept\n", true);
    EXPECT_EQ(f.trace.buffer_size(), 4096);   // the first ring has the start size
    EXPECT_EQ(f.trace.take_buffer(), "kept\n");
}

TEST(file_trace, a_sink_with_maximum_zero_or_stopped_accepts_nothing)
{
    ring_fixture f;
    f.trace.set_buffer(4096, 0, 1024, false);
    f.trace.write("x\n", true);
    EXPECT_EQ(f.trace.buffer_size(), 0);
    EXPECT_EQ(f.trace.pending_bytes(), 0);

    cl::file_trace g(&f.timer);
    EXPECT_TRUE(g.is_active());
    g.write("before\n", true);
    g.stop();
    EXPECT_FALSE(g.is_active());
    // No file name was set, so the text is still in the ring after the stop. The count is
    // therefore above zero, and an unchanged count proves that the later write was refused.
    int32_t pending = g.pending_bytes();
    EXPECT_GT(pending, 0);
    g.write("after\n", true);
    EXPECT_EQ(g.pending_bytes(), pending);
}

TEST(file_trace, buffer_is_shrunk_discarded_or_kept_as_its_content_allows)
{
    ring_fixture f;
    f.trace.set_time_stamp(false, false);
    f.trace.set_buffer(4096, 0x10000, 1 << 30, true);
    // 5000 bytes do not fit into 4096, so the ring grows once, to 6144.
    f.trace.write(std::string(5000, 's'), true);
    EXPECT_EQ(f.trace.buffer_size(), 6144);
    f.trace.shrink_buffer();   // text pending: stays
    f.trace.discard_buffer(false);
    EXPECT_EQ(f.trace.buffer_size(), 6144);
    EXPECT_EQ(f.trace.take_buffer(), std::string(5000, 's'));
    // Now that the ring is empty, shrinking takes it back to its start size.
    f.trace.shrink_buffer();
    EXPECT_EQ(f.trace.buffer_size(), 4096);
    f.trace.set_buffer(1024, 2048, 1 << 30, true);   // above the new maximum and empty
    EXPECT_EQ(f.trace.buffer_size(), 1024);
    f.trace.write("t", true);
    // With true the ring goes even though "t" is pending, and that text is lost; the configured
    // maximum stays.
    f.trace.discard_buffer(true);
    EXPECT_EQ(f.trace.buffer_size(), 0);
    EXPECT_EQ(f.trace.pending_bytes(), 0);
    EXPECT_EQ(f.trace.max_buffer_size(), 2048);
}

TEST(file_trace, wrapped_text_comes_out_in_order)
{
    ring_fixture f;
    f.fixed_ring(4096, false, false);
    std::string first(3000, '1'), second(2000, '2');
    f.trace.write(first, true);
    EXPECT_EQ(f.trace.take_buffer(), first);
    // The first text ended at offset 3000, so 1096 bytes fit before the end and the other 904
    // continue at the start.
    f.trace.write(second, true);   // wraps at the ring's end
    EXPECT_EQ(f.trace.take_buffer(), second);
}

}  // namespace
