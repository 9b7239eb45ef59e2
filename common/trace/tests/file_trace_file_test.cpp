// file_trace_file_test.cpp: the file trace on a machine root under the fake
// clock: the flush job writes about a second after the first line, text
// written above PASSIVE_LEVEL waits for it, a file that cannot be opened is
// tried again, roll-over to the old name before the limit is passed (also
// when the move fails), size check, stop, destruction and the sink that
// closes itself.
#include "common/trace/file_trace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/timer/passive_timer.h"
#include "platform/machine/test_root.h"
#include "platform/nt/clock.h"
#include "platform/nt/irql.h"
#include "common/trace/tests/zero_stamp.h"

namespace {

struct file_trace_on_disk : ::testing::Test {
    machine::test_root root;
    nt::fake_clock clock;
    cl::passive_timer timer{"slow"};

    file_trace_on_disk()
    {
        timer.start_thread();
        timer.shutdown(0);   // the thread is in its loop
    }
    ~file_trace_on_disk() override { timer.stop_thread(5000); }

    // Moves the clock and returns once the jobs due by then have run.
    void advance(int64_t ms)
    {
        clock.advance_ms(ms);
        timer.shutdown(0);
    }
    std::filesystem::path host(const std::string& name) { return root.path() / "c" / name; }
    bool exists(const std::string& name) { return std::filesystem::exists(host(name)); }
    std::string get(const std::string& name)
    {
        std::ifstream in(host(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // C:\trace.txt, rolled over to C:\trace_old.txt above limit bytes;
    // lines without prefix, each written out at once.
    static void rolling(cl::file_trace& trace, uint64_t limit)
    {
        trace.set_file_name(u"C:\\trace.txt");
        trace.set_old_file(u"C:\\trace_old.txt", limit);
        trace.set_time_stamp(false, false);
        trace.set_flush_each(true);
    }
    void put(const std::string& name, const std::string& bytes)
    {
        std::ofstream(host(name), std::ios::binary) << bytes;
    }
};

TEST_F(file_trace_on_disk, the_flush_job_writes_the_file_about_a_second_after_the_first_line)
{
    cl::file_trace trace(&timer);
    trace.set_file_name(u"C:\\trace.txt");
    put("trace.txt", "earlier run\r\n");
    trace.write("one\n", true);
    advance(500);
    trace.write("two\n", true);   // the job keeps its time
    advance(490);
    EXPECT_EQ(get("trace.txt"), "earlier run\r\n");
    advance(100);   // 1001 ms, rounded up to the clock's next tick, have passed
    EXPECT_EQ(get("trace.txt"), "earlier run\r\n" + zero_stamp + "one\r\n000000" + (cl::kernel_build ? "." : "~") +
                                    "500 two\r\n");
    EXPECT_EQ(trace.pending_bytes(), 0);
    EXPECT_EQ(trace.last_file_size(), get("trace.txt").size());
}

TEST_F(file_trace_on_disk, a_full_threshold_or_flush_each_writes_at_once)
{
    struct row {
        const char* name;
        int32_t threshold;
        bool flush_each;
    };
    const row rows[] = {{"threshold reached", 8, false}, {"flush each", 1024, true}};
    for (const row& r : rows) {
        std::filesystem::remove(host("trace.txt"));
        cl::file_trace trace(&timer);
        trace.set_file_name(u"C:\\trace.txt");
        trace.set_buffer(4096, 0x8000, r.threshold, true);
        trace.set_flush_each(r.flush_each);
        trace.write("0123456789\n", true);
        EXPECT_EQ(get("trace.txt"), zero_stamp + "0123456789\r\n") << r.name;
    }
}

#if KORVALUNE_KERNEL
TEST_F(file_trace_on_disk, text_written_above_passive_level_waits_for_the_flush_job)
{
    cl::file_trace trace(&timer);
    trace.set_file_name(u"C:\\trace.txt");
    trace.set_buffer(4096, 0x8000, 8, true);   // the threshold asks for a write at once
    nt::kirql old = nt::raise_to_dispatch();
    trace.write("from a DPC\n", true);
    trace.flush(true);
    nt::lower_irql(old);
    EXPECT_FALSE(exists("trace.txt"));
    advance(1100);
    EXPECT_EQ(get("trace.txt"), zero_stamp + "from a DPC\r\n");
}
#endif

TEST_F(file_trace_on_disk, a_file_that_cannot_be_opened_keeps_its_text_and_is_tried_again)
{
    cl::file_trace trace(&timer);
    trace.set_file_name(u"C:\\logs\\trace.txt");   // no such folder yet
    trace.write("kept\n", true);
    advance(1100);
    EXPECT_GT(trace.pending_bytes(), 0);
    std::filesystem::create_directory(host("logs"));
    advance(900);   // the next try comes 1000 ms after the failed one
    EXPECT_FALSE(exists("logs/trace.txt"));
    advance(200);
    EXPECT_EQ(get("logs/trace.txt"), zero_stamp + "kept\r\n");
}

TEST_F(file_trace_on_disk, a_line_that_would_pass_the_limit_starts_a_new_file)
{
    cl::file_trace trace(&timer);
    rolling(trace, 20);
    put("trace_old.txt", "older run\r\n");
    trace.write("0123456789\n", true);   // 12 bytes: stays
    trace.write("abcdefgh\n", true);     // 10 more would make 22
    EXPECT_EQ(get("trace_old.txt"), "0123456789\r\n");
    EXPECT_EQ(get("trace.txt"), "abcdefgh\r\n");
    trace.write("new\n", true);
    EXPECT_EQ(get("trace.txt"), "abcdefgh\r\nnew\r\n");
}

// Much text written out at once (the ring held it while no write-out ran):
// the file rolls over wherever the next line would pass the limit, so both
// files stay within it, each ends with a whole line, and together they hold
// the newest text in order.
TEST_F(file_trace_on_disk, one_write_out_of_much_text_keeps_both_files_within_the_limit)
{
    struct row {
        const char* name;
        uint64_t limit;
        std::string earlier;   // in trace.txt before
        int lines;
    };
    const row rows[] = {
        {"fresh file, twice the limit", 100, "", 20},
        {"file nearly full", 100, std::string(90, 'e') + "\r\n", 6},
        {"five times the limit", 64, "", 40},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::filesystem::remove(host("trace_old.txt"));
        put("trace.txt", r.earlier);
        std::string all = r.earlier;
        {
            cl::file_trace trace(&timer);
            rolling(trace, r.limit);
            trace.set_flush_each(false);
            trace.set_buffer(4096, 4096, 1 << 20, true);   // no write-out until asked
            for (int i = 0; i < r.lines; ++i) {
                std::string line = "line " + std::to_string(i) + "\n";
                trace.write(line, true);
                all += line.substr(0, line.size() - 1) + "\r\n";
            }
            EXPECT_EQ(get("trace.txt"), r.earlier);
            trace.flush(true);
            EXPECT_EQ(trace.pending_bytes(), 0);
        }
        std::string old_text = get("trace_old.txt"), text = get("trace.txt");
        EXPECT_LE(old_text.size(), r.limit);
        EXPECT_LE(text.size(), r.limit);
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
        ASSERT_GE(old_text.size(), 2u);
        EXPECT_EQ(old_text.substr(old_text.size() - 2), "\r\n");
        std::string kept = old_text + text;
        ASSERT_LE(kept.size(), all.size());
        EXPECT_EQ(all.substr(all.size() - kept.size()), kept) << "the newest text, in order";
        EXPECT_GT(kept.size(), r.limit) << "a full old file and the rest";
    }
}

TEST_F(file_trace_on_disk, a_file_at_its_limit_stays_until_the_size_check)
{
    cl::file_trace trace(&timer);
    rolling(trace, 12);
    trace.write("0123456789\n", true);   // 12 bytes: not above the limit
    EXPECT_EQ(get("trace.txt"), "0123456789\r\n");
    trace.check_size(13);
    EXPECT_TRUE(exists("trace.txt"));
    trace.check_size(12);
    EXPECT_FALSE(exists("trace.txt"));
    EXPECT_EQ(get("trace_old.txt"), "0123456789\r\n");
}

TEST_F(file_trace_on_disk, when_the_move_fails_the_trace_file_starts_afresh)
{
    std::filesystem::create_directories(host("trace_old.txt/inside"));   // cannot be deleted or replaced
    cl::file_trace trace(&timer);
    rolling(trace, 10);
    trace.write("lost\n", true);
    EXPECT_EQ(get("trace.txt"), "lost\r\n");
    trace.write("fresh\n", true);   // would pass 10 bytes: rolls over first
    EXPECT_EQ(get("trace.txt"), "fresh\r\n");
    EXPECT_TRUE(std::filesystem::is_directory(host("trace_old.txt/inside")));
}

// The library stops (the timer's thread ends and the timer closes) while a
// sink's flush job waits, and the sink goes meanwhile: after the next start
// its job must not run on the freed sink.
TEST_F(file_trace_on_disk, a_sink_gone_while_its_timer_was_stopped_leaves_no_job_behind)
{
    auto trace = std::make_unique<cl::file_trace>(&timer);
    trace->set_file_name(u"C:\\trace.txt");
    trace->write("pending\n", true);   // arms the flush job
    timer.stop_thread(5000);
    EXPECT_FALSE(timer.is_open());
    trace.reset();   // writes the text out itself
    EXPECT_EQ(get("trace.txt"), zero_stamp + "pending\r\n");
    timer.start_thread();
    advance(2000);
    EXPECT_EQ(get("trace.txt"), zero_stamp + "pending\r\n");
}

// Holds its first write-out, after the ring was written and before the file
// is closed, until text of another thread waits in the ring.
struct held_trace : cl::file_trace {
    using cl::file_trace::file_trace;
    std::atomic<bool> holding{false}, hold{true};
    void after_write() override
    {
        if (!hold.exchange(false))
            return;
        holding = true;
        while (pending_bytes() == 0)
            std::this_thread::yield();
        // Time for the other thread's flush to meet the write-out.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
};

TEST_F(file_trace_on_disk, a_flush_returns_with_its_text_in_the_file_while_another_thread_writes_it_out)
{
    held_trace trace(&timer);
    trace.set_file_name(u"C:\\trace.txt");
    trace.set_time_stamp(false, false);
    trace.set_no_inline_flush(true);
    trace.write("first\n", true);
    std::thread job([&] { trace.flush(true); });   // as the flush job does
    while (!trace.holding)
        std::this_thread::yield();
    trace.write("last\n", true);
    trace.flush(true);
    EXPECT_EQ(get("trace.txt"), "first\r\nlast\r\n");
    job.join();
}

TEST_F(file_trace_on_disk, stop_and_destruction_write_what_is_pending)
{
    {
        cl::file_trace trace(&timer);
        trace.set_file_name(u"C:\\stopped.txt");
        trace.set_no_inline_flush(true);
        trace.write("last words\n", true);
        EXPECT_FALSE(exists("stopped.txt"));
        trace.stop();
        EXPECT_EQ(get("stopped.txt"), zero_stamp + "last words\r\n");
        trace.write("ignored\n", true);
    }
    {
        cl::file_trace trace(&timer);
        trace.set_file_name(u"C:\\destroyed.txt");
        trace.set_no_inline_flush(true);
        trace.write("at exit\n", true);
    }
    EXPECT_EQ(get("destroyed.txt"), zero_stamp + "at exit\r\n");
    advance(2000);   // no job of the gone sinks runs
    EXPECT_EQ(get("stopped.txt"), zero_stamp + "last words\r\n");
}

TEST_F(file_trace_on_disk, a_sink_that_closes_after_its_flush_writes_and_frees_itself)
{
    auto* trace = new cl::file_trace(&timer);
    trace->set_file_name(u"C:\\closing.txt");
    trace->set_no_inline_flush(true);
    trace->write("goodbye\n", true);
    trace->close_after_flush(true);
    advance(0);
    EXPECT_EQ(get("closing.txt"), zero_stamp + "goodbye\r\n");
}

TEST_F(file_trace_on_disk, writers_on_several_threads_lose_no_line_while_others_write_the_file)
{
    cl::file_trace trace(&timer);
    trace.set_file_name(u"C:\\trace.txt");
    trace.set_buffer(0x100000, 0x100000, 512, true);   // every few lines a writer writes the file
    trace.set_time_stamp(false, false);
    constexpr int threads = 4, lines = 500;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
        writers.emplace_back([&trace, t] {
            for (int i = 0; i < lines; ++i)
                trace.write("t" + std::to_string(t) + " " + std::to_string(i) + "\n", true);
        });
    for (std::thread& w : writers)
        w.join();
    trace.stop();
    std::istringstream text(get("trace.txt"));
    std::set<std::string> seen;
    for (std::string line; std::getline(text, line);)
        seen.insert(line);
    EXPECT_EQ(seen.size(), size_t(threads * lines));
    EXPECT_TRUE(seen.count("t3 499\r"));
}

TEST_F(file_trace_on_disk, removing_files_at_destruction_deletes_both)
{
    put("trace_old.txt", "old");
    {
        cl::file_trace trace(&timer);
        trace.set_file_name(u"C:\\trace.txt");
        trace.set_old_file(u"C:\\trace_old.txt", 1 << 20);
        trace.set_flush_each(true);
        trace.write("x\n", true);
        EXPECT_TRUE(exists("trace.txt"));
        trace.set_remove_files(true);
    }
    EXPECT_FALSE(exists("trace.txt"));
    EXPECT_FALSE(exists("trace_old.txt"));
}

}  // namespace
