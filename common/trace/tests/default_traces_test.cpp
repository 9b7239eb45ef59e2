// default_traces_test.cpp: the default sinks wired into the three lists, the
// driver's start-of-run separator, the fallback text moved to the trace list,
// and the exit path that stops the file trace. Every case leaves the global
// lists empty again, as the next case expects them.
#include "common/trace/default_traces.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/table/console.h"
#include "common/timer/passive_timer.h"
#include "platform/nt/clock.h"
#include "common/trace/tests/zero_stamp.h"

namespace {

struct defaults_fixture {
    nt::fake_clock clock;
    cl::passive_timer timer{"slow"};
    explicit defaults_fixture(bool console)
    {
        cl::console_set_program(console);
        cl::default_debug_trace_construct();
        cl::default_file_trace_construct(&timer);
    }
    ~defaults_fixture()
    {
        // As a program's unload does: the standard streams leave their lists
        // too.
        if constexpr (!cl::kernel_build) {
            cl::tracer_remove(&cl::msg_tracer, &cl::default_stdout_trace);
            cl::tracer_remove(&cl::error_tracer, &cl::default_stderr_trace);
        }
        cl::default_file_trace_destroy();
        cl::default_debug_trace_destroy();
        cl::console_set_program(true);
    }
};

std::vector<cl::trace_base*> sinks(const cl::tracer& list) { return list.sinks.snapshot(); }

TEST(default_traces, wiring_fills_the_three_lists_and_the_file_trace)
{
    cl::trace_early_clear();
    cl::trace_early_a("early\n");
    defaults_fixture f(false);
    cl::trace_setup_defaults();
    cl::trace_base* debug = cl::default_debug_trace.get();
    cl::file_trace* file = cl::default_file_trace.get();
    EXPECT_EQ(sinks(cl::error_tracer), (std::vector<cl::trace_base*>{debug, file}));
    EXPECT_EQ(sinks(cl::msg_tracer), (std::vector<cl::trace_base*>{file}));
    EXPECT_EQ(sinks(cl::file_only_tracer), (std::vector<cl::trace_base*>{file}));
    EXPECT_EQ(file->buffer_size(), 0x40000);
    EXPECT_EQ(file->max_buffer_size(), 0x1000000);
    // Only the driver's trace starts with a separator.
    const std::string separator = cl::kernel_build ? zero_stamp + "\r\n" + zero_stamp + "\r\n" + zero_stamp + std::string(64, '-') +
                                                         "\r\n" + zero_stamp + "\r\n"
                                                   : "";
    EXPECT_EQ(file->take_buffer(), separator + zero_stamp + "early\r\n");
    EXPECT_EQ(cl::trace_early_text(), u"");

    cl::default_file_trace_destroy();   // leaves every list
    EXPECT_EQ(sinks(cl::error_tracer), (std::vector<cl::trace_base*>{debug}));
    EXPECT_TRUE(sinks(cl::msg_tracer).empty());
}

TEST(default_traces, a_console_program_also_traces_to_its_standard_streams)
{
    defaults_fixture f(true);
    cl::trace_setup_defaults();
    cl::trace_base* file = cl::default_file_trace.get();
    if (cl::kernel_build) {   // the driver has no console
        EXPECT_EQ(sinks(cl::msg_tracer), (std::vector<cl::trace_base*>{file}));
    } else {
        EXPECT_EQ(sinks(cl::msg_tracer), (std::vector<cl::trace_base*>{file, &cl::default_stdout_trace}));
        EXPECT_EQ(sinks(cl::error_tracer),
                  (std::vector<cl::trace_base*>{cl::default_debug_trace.get(), file, &cl::default_stderr_trace}));
    }
    if (!cl::kernel_build) {
        EXPECT_EQ(cl::default_file_trace->pending_bytes(), 0);   // no separator
    }
}

TEST(default_traces, exit_hook_stops_the_file_trace_that_holds_text)
{
    defaults_fixture f(false);
    cl::trace_setup_defaults();
    cl::trace_msg_sz("last words\n");
    cl::file_trace_flush_hook();
    EXPECT_FALSE(cl::default_file_trace->is_active());   // text pending: stopped

    cl::default_file_trace_destroy();
    cl::default_file_trace_construct(&f.timer);
    cl::file_trace_flush_hook();
    EXPECT_TRUE(cl::default_file_trace->is_active());   // nothing pending: left running
    cl::trace_setup_defaults_exit();
}

#if !KORVALUNE_KERNEL
TEST(default_traces, programs_load_and_unload_the_defaults_on_the_slow_timer)
{
    cl::console_set_program(false);
    cl::trace_defaults_load();
    ASSERT_TRUE(cl::default_file_trace);
    EXPECT_EQ(sinks(cl::file_only_tracer), (std::vector<cl::trace_base*>{cl::default_file_trace.get()}));
    cl::trace_msg_sz("hello\n");
    EXPECT_GT(cl::default_file_trace->pending_bytes(), 0);
    cl::trace_defaults_unload();
    EXPECT_FALSE(cl::default_file_trace);
    EXPECT_FALSE(cl::default_debug_trace);
    EXPECT_TRUE(sinks(cl::error_tracer).empty());
    cl::console_set_program(true);
}
#endif

}  // namespace
