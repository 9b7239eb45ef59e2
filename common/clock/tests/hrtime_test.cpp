// hrtime_test.cpp: the clock's choice of source and its fallbacks, the reads
// of each source on the fake clock, the monotonic time-stamp read and the
// descriptions. The time-stamp counter is measured for real; on machines
// where it does not hold steady (virtual ones) the fallbacks are the right
// answer and are accepted.
#include "common/clock/hrtime.h"

#include <gtest/gtest.h>

#include <x86intrin.h>

#include <string>

#include "common/sysinfo/info_map.h"
#include "common/text/convert.h"
#include "common/trace/tracer.h"
#include "platform/nt/clock.h"

namespace {

struct capture_sink final : cl::trace_base {
    std::string text;
    void write(std::string_view t, bool) override { text += t; }
    void flush(bool) override {}
};

TEST(hrtime, the_first_read_chooses_the_performance_counter)
{
    nt::fake_clock clock;
    cl::hrtime_info c;
    uint64_t t0 = c.now();
    EXPECT_EQ(c.style, int32_t(cl::hrtime_perfcnt));
    EXPECT_EQ(c.frequency, 10'000'000u);
    clock.advance_ms(1500);
    EXPECT_EQ(c.now() - t0, 15'000'000u);
    std::string d = cl::to_utf8(cl::system_info("hrtime"));
    EXPECT_EQ(d.rfind("Using performance counter running at 10 MHz", 0), 0u) << d;
    if (c.busy_rate) {   // the processor has a time-stamp counter: its rates follow
        EXPECT_NE(d.find("; TSC="), std::string::npos) << d;
    }
    EXPECT_EQ(d.back(), '\n');
}

// Every style asked for, on one record (the time-stamp counter is measured
// once): what it reads and how far the reading moves in 1000 ms.
TEST(hrtime, each_style_reads_its_source_or_falls_back)
{
    nt::fake_clock clock;
    capture_sink sink;
    cl::tracer_add(&cl::msg_tracer, &sink);
    cl::hrtime_info c;
    struct row { uint32_t asked, chosen; uint64_t per_second; bool result; };
    const row rows[] = {
        {cl::hrtime_perfcnt, cl::hrtime_perfcnt, 10'000'000, true},
        {cl::hrtime_ticks, cl::hrtime_ticks, cl::kernel_build ? 64u : 1000u, true},
        {cl::kernel_build ? cl::hrtime_interrupt : cl::hrtime_mmtime, cl::kernel_build ? cl::hrtime_interrupt : cl::hrtime_mmtime,
         cl::kernel_build ? 10'000'000u : 1000u, true},
        {0, cl::hrtime_perfcnt, 10'000'000, true},    // not a style: automatic
        {9, cl::hrtime_perfcnt, 10'000'000, true},
    };
    for (const row& r : rows) {
        EXPECT_EQ(cl::hrtime_select(c, r.asked), r.result) << r.asked;
        EXPECT_EQ(c.style, int32_t(r.chosen)) << r.asked;
        EXPECT_EQ(c.frequency, r.per_second) << r.asked;
        uint64_t t0 = c.now();
        clock.advance_ms(1000);
        EXPECT_EQ(c.now() - t0, r.per_second) << r.asked;
    }
    // The time-stamp counter, when it measured well; else the performance
    // counter with one line.
    for (uint32_t asked : {cl::hrtime_tsc, cl::hrtime_tsc_raw}) {
        sink.text.clear();
        cl::hrtime_select(c, asked);
        if (c.style == int32_t(asked)) {
            EXPECT_GE(c.frequency, 60'000'000u);
            EXPECT_GE(c.congruence, 99'000u);
            EXPECT_EQ(sink.text, "");
            uint64_t a = c.now(), b = c.now();
            EXPECT_GT(b, a);
        } else {
            EXPECT_EQ(c.style, int32_t(cl::hrtime_perfcnt));
            EXPECT_EQ(sink.text, "Cannot use TSC!\n");
        }
    }
    EXPECT_EQ(c.measurements, 1);
    if constexpr (!cl::kernel_build) {
        // The programs have no interrupt-time source: the clock reads 0.
        EXPECT_FALSE(cl::hrtime_select(c, cl::hrtime_interrupt));
        EXPECT_EQ(c.now(), 0u);
        EXPECT_EQ(cl::hrtime_describe(c), "No high-resolution timer found.\n");
        cl::hrtime_select(c, cl::hrtime_perfcnt);   // gives the multimedia period back
    }
    cl::tracer_remove(&cl::msg_tracer, &sink);
}

// A record whose first measurement found the counter unusable (as on a
// machine whose counter stops while the processor halts): neither a later
// selection of either counter style nor a refining measurement accepts it.
TEST(hrtime, a_counter_measured_unusable_stays_unusable)
{
    nt::fake_clock clock;
    capture_sink sink;
    cl::tracer_add(&cl::msg_tracer, &sink);
    cl::hrtime_info c;
    c.measurements = 1;
    c.tsc_usable = false;
    c.tsc_frequency = 3'000'000'000;
    c.idle_rate = 1'000'000'000;
    c.busy_rate = 3'000'000'000;
    for (uint32_t asked : {cl::hrtime_tsc, cl::hrtime_tsc_raw}) {
        sink.text.clear();
        cl::hrtime_select(c, asked);
        EXPECT_EQ(c.style, int32_t(cl::hrtime_perfcnt)) << asked;
        EXPECT_EQ(c.frequency, 10'000'000u) << asked;
        EXPECT_EQ(sink.text, "Cannot use TSC!\n") << asked;
    }
    EXPECT_FALSE(cl::hrtime_measure_tsc(c));
    EXPECT_EQ(c.frequency, 10'000'000u) << "a refinement does not make it the clock's rate";
    sink.text.clear();
    cl::hrtime_select(c, cl::hrtime_tsc);
    EXPECT_EQ(c.style, int32_t(cl::hrtime_perfcnt));
    EXPECT_EQ(sink.text, "Cannot use TSC!\n");
    EXPECT_EQ(c.measurements, 2);
    cl::tracer_remove(&cl::msg_tracer, &sink);
}

TEST(hrtime, the_monotonic_read_never_steps_back)
{
    cl::hrtime_info c;
    c.last_value = __rdtsc() + 1'000'000'000'000;   // as if another processor ran far ahead
    uint64_t previous = c.last_value;
    for (int i = 0; i < 1000; ++i) {
        uint64_t v = cl::hrtime_read_tsc_locked(c);
        ASSERT_GT(v, previous);
        previous = v;
    }
}

TEST(hrtime, descriptions)
{
    cl::hrtime_info c;
    c.tsc_frequency = 3'400'123'000;
    c.congruence = 99'950;
    c.perf_frequency = 10'000'000;
    struct row { int32_t style; uint64_t frequency, busy; const char* text; };
    const row rows[] = {
        {1, 0, 0, "Using CPU TSC running at 3400.123 MHz; congruence=99.95%\n"},
        {5, 0, 0, "Using raw CPU TSC running at 3400.123 MHz; congruence=99.95%\n"},
        {2, 0, 0, "Using performance counter running at 10 MHz\n"},
        {2, 0, 3'400'000'000, "Using performance counter running at 10 MHz; TSC=3300/3400 MHz\n"},
        {3, 64, 0, "Using OS tick counter, granularity 64 Hz\n"},
        {-1, 0, 0, "No high-resolution timer found.\n"},
    };
    for (const row& r : rows) {
        c.style = r.style;
        c.frequency = r.frequency;
        c.busy_rate = r.busy;
        c.idle_rate = r.busy ? 3'300'000'000 : 0;
        EXPECT_EQ(cl::hrtime_describe(c), r.text) << r.style;
    }
    c.style = 4;
    c.frequency = 10'000'000;
    EXPECT_EQ(cl::hrtime_describe(c), cl::kernel_build ? "Using kernel interrupt timer, granularity 10 MHz\n"
                                                       : "No high-resolution timer found.\n");
}

}  // namespace
