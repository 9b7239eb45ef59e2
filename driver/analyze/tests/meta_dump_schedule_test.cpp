// meta_dump_schedule_test.cpp: metadata dumps to their own file: the random
// draw, start and completion with their messages, the end by duration and by
// size, the "dump" command while one runs, the scheduler's decisions and the
// qualification of the line.
#include "driver/analyze/tests/dump_fixture.h"

#include "common/time/packed_time.h"
#include "driver/analyze/meta_dump.h"
#include "driver/analyze/meta_dump_schedule.h"
#include "driver/analyze/packet_dumps.h"

namespace analyze_test {
namespace {

using namespace packet_test;

// Drives metadata dumps through free functions whose state lives outside the fixture. A test
// writes its keys to the ini first, then either starts and ends a dump directly with activate()
// and finish(), or lets schedule() decide. Messages of the direct calls come back as return
// values, while those of the scheduler and the timers collect in error_text. Time moves only in
// two steps: advance_ms() sets the clock, then run_timers() runs the jobs that became due.
class meta_dump_schedule : public dump_fixture {
protected:
    meta_dump_schedule()
    {
        // A qualification or a pending check request from an earlier test would otherwise carry
        // over into this one.
        meta_dump_schedule_reset();
        cl::tracer_add(&cl::error_tracer, &error_sink);
    }
    ~meta_dump_schedule() override
    {
        // This body runs before the base destructor takes the layer down, so no dump timer is left
        // to fire into a dismantled fixture. The error sink must leave the global list here too,
        // because it is a member and dies right after.
        meta_dump_stop_timers();
        cl::tracer_remove(&cl::error_tracer, &error_sink);
    }
    static void set_key(const char16_t* key, const std::u16string& value)
    {
        settings().ini->set_string(u"all", key, value, false);
    }
    // Returns only what this one call reports: the sink hangs on a local list for the length of
    // the call, so nothing of it is expected in error_text.
    static std::string activate()
    {
        std::string out;
        cl::string_trace t(&out);
        cl::tracer list;
        cl::tracer_add(&list, &t);
        meta_dump_activate(&list);
        cl::tracer_remove(&list, &t);
        return out;
    }
    static std::string finish()
    {
        std::string out;
        cl::string_trace t(&out);
        cl::tracer list;
        cl::tracer_add(&list, &t);
        meta_dump_finish(&list);
        cl::tracer_remove(&list, &t);
        return out;
    }
    // One run of the scheduler as its timer makes it; the job it arms for
    // later is cancelled, so that no run comes from the timer's thread.
    void schedule()
    {
        meta_dump_timer();
        cl::cancel_timer(&settings().meta_timer, true);
    }
    bool exists(const char* name) const { return std::filesystem::exists(folder() / name); }
    // The order matters, since figures that arrive without a pending request are ignored. Each
    // figure is the lowest that passes. A failed ASSERT leaves only this helper, and the calling
    // test goes on.
    void qualify()
    {
        schedule();   // not qualified yet: asks for a check
        ASSERT_TRUE(meta_dump_check_requested());
        meta_dump_check(true, 86401, 104857601, 10485761, 95);
        ASSERT_TRUE(meta_dump_qualified());
    }

    // Declared before error_sink, which holds its address, so it is built first and destroyed
    // last. It is not cleared between steps, so a search also finds messages from earlier in the
    // test.
    std::string error_text;
    cl::string_trace error_sink{&error_text};
};

TEST_F(meta_dump_schedule, the_draw_follows_the_frequency_in_parts_per_million)
{
    // Repeated because a single draw could come out false by chance; a missing key has to behave
    // like 0.
    for (int i = 0; i < 200; ++i)
        EXPECT_FALSE(meta_dump_due()) << "missing key";
    set_key(u"meta_dump_freq", u"0");
    for (int i = 0; i < 200; ++i)
        EXPECT_FALSE(meta_dump_due());
    set_key(u"meta_dump_freq", u"1000000");
    for (int i = 0; i < 200; ++i)
        EXPECT_TRUE(meta_dump_due());
    set_key(u"meta_dump_freq", u"500000");
    // 500000 in a million is one half, so about 1000 of 2000 draws succeed. The standard deviation
    // is about 22, which puts the bounds of 800 and 1200 far beyond random variation.
    int yes = 0;
    for (int i = 0; i < 2000; ++i)
        yes += meta_dump_due();
    EXPECT_GT(yes, 800);
    EXPECT_LT(yes, 1200);
}

TEST_F(meta_dump_schedule, a_dump_needs_duration_and_size)
{
    EXPECT_EQ(activate(), "meta_dump has no settings!\n");
    // Duration alone is still refused, and a refused start must leave both the running state and
    // the dump switch off.
    set_key(u"meta_dump_dur", u"60");
    EXPECT_EQ(activate(), "meta_dump has no settings!\n");
    EXPECT_FALSE(meta_dump_running());
    EXPECT_FALSE(dump_switch_meta());
}

TEST_F(meta_dump_schedule, a_dump_writes_its_own_file_and_renames_it_when_complete)
{
    set_key(u"meta_dump_dur", u"60");
    set_key(u"meta_dump_size", u"2048");
    EXPECT_EQ(activate(), "meta_dump: activated for 60 secs and 2 kb\n");
    EXPECT_TRUE(meta_dump_running());
    EXPECT_TRUE(dump_switch_meta());
    EXPECT_EQ(activate(), "meta_dump already running.\n");
    EXPECT_EQ(command("dump both"), "dump data: can't start, meta dumping is on.\n");

    send(udp_frame({192, 168, 1, 10}, 5000, {1, 2, 3, 4}, 4000, bytes(12, 0)));
    // The size is reported in whole kb, so the few lines of one packet count as 0.
    EXPECT_EQ(finish(), "meta_dump: 0 kb dumped\n");
    EXPECT_FALSE(meta_dump_running());
    EXPECT_FALSE(dump_switch_meta());
    EXPECT_TRUE(exists("meta_dump.txt"));
    EXPECT_FALSE(exists("_meta_dump.txt"));
    // The lines behind dump.txt's time prefix; the header after an empty line.
    const std::string text = file_text("meta_dump.txt");
    EXPECT_NE(text.find("\r\n000000.000 :=S "), std::string::npos) << text;
    EXPECT_NE(text.find(" udp_10.0.0.1:5000_1.2.3.4:4000 "), std::string::npos) << text;
    const size_t tx = text.find(" :=tx U");
    ASSERT_NE(tx, std::string::npos) << text;
    // 28 is the 20-byte IP header plus the 8-byte UDP header, and 12 is the payload. Searching
    // from tx keeps an earlier line from matching.
    EXPECT_NE(text.find("= 28 12 ", tx), std::string::npos) << text;
    EXPECT_EQ(finish(), "meta_dump not running.\n");

    // dump.txt is the dump's file again, and the command works again.
    EXPECT_EQ(command("dump ip"), "dump ip (64)\ndump data: IP packets.\n");
    send(udp_frame({192, 168, 1, 10}, 5000, {1, 2, 3, 4}, 4000, bytes(12, 0)));
    command("dump off");
    EXPECT_NE(file_text("dump.txt").find("prot 0x0800"), std::string::npos);
    // Compared with the copy read earlier: the later regular dump must add nothing to the finished
    // file.
    EXPECT_EQ(file_text("meta_dump.txt"), text);
}

TEST_F(meta_dump_schedule, a_dump_ends_after_its_duration)
{
    set_key(u"meta_dump_dur", u"2");
    // Large enough that only the duration can end this dump: it still runs at 1000 ms and is over
    // at 2100 ms.
    set_key(u"meta_dump_size", u"100000");
    activate();
    send(udp_frame({192, 168, 1, 10}, 5000, {1, 2, 3, 4}, 4000, bytes(12, 0)));
    advance_ms(1000);
    run_timers();
    EXPECT_TRUE(meta_dump_running());
    advance_ms(1100);
    run_timers();
    EXPECT_FALSE(meta_dump_running());
    EXPECT_NE(error_text.find("meta_dump: 0 kb dumped\n"), std::string::npos) << error_text;
    EXPECT_TRUE(exists("meta_dump.txt"));
}

TEST_F(meta_dump_schedule, a_dump_ends_by_size_at_the_next_five_second_check)
{
    // Far longer than the five seconds that pass below, so the end can only come from the size.
    set_key(u"meta_dump_dur", u"600");
    set_key(u"meta_dump_size", u"3000");
    activate();
    // A new source port per packet makes each one a new flow with its own lines, which brings the
    // text past 3000 bytes quickly.
    for (int i = 0; i < 40; ++i)
        send(udp_frame({192, 168, 1, 10}, uint16_t(5000 + i), {1, 2, 3, 4}, 4000, bytes(12, 0)));
    EXPECT_TRUE(meta_dump_running()) << "nothing ends a dump between checks";
    advance_ms(5000);
    run_timers();
    EXPECT_FALSE(meta_dump_running());
    // The total passed the limit: 3 kb or a little more, by the last lines.
    const size_t done = error_text.find(" kb dumped\n");
    ASSERT_NE(done, std::string::npos) << error_text;
    const size_t start = error_text.rfind("meta_dump: ", done);
    ASSERT_NE(start, std::string::npos) << error_text;
    // The prefix "meta_dump: " has 11 characters, so the number lies between start + 11 and done.
    // With "meta_dump: 2 kb dumped", start is 0 and done is 12, leaving "2".
    const int kb = std::stoi(error_text.substr(start + 11, done - start - 11));
    EXPECT_GE(kb, 2);
    EXPECT_LE(kb, 4);
    EXPECT_GT(std::filesystem::file_size(folder() / "meta_dump.txt"), 3000u);
    // The end timer still comes and finds nothing running.
    advance_ms(600000);
    run_timers();
    EXPECT_NE(error_text.find("meta_dump not running.\n"), std::string::npos) << error_text;
}

TEST_F(meta_dump_schedule, the_dump_command_clears_the_header_flag_when_it_turns_metadata_on)
{
    send(udp_frame({192, 168, 1, 10}, 5000, {1, 2, 3, 4}, 4000, bytes(12, 0)));
    command("dump meta");
    send(udp_frame({192, 168, 1, 10}, 5001, {1, 2, 3, 4}, 4000, bytes(12, 0)));
    command("dump off");
    command("dump meta");
    send(udp_frame({192, 168, 1, 10}, 5002, {1, 2, 3, 4}, 4000, bytes(12, 0)));
    EXPECT_EQ(count(dump_text, "\n:=S "), 2u) << dump_text;
    EXPECT_EQ(count(dump_text, " udp_"), 2u) << "the first flow began before the switch" << dump_text;
}

TEST_F(meta_dump_schedule, the_scheduler_waits_while_off_while_dumping_and_until_qualified)
{
    // With the draw certain and the dump settings complete, a run that starts nothing can only
    // have been stopped by one of the conditions under test.
    set_key(u"meta_dump_freq", u"1000000");
    set_key(u"meta_dump_dur", u"60");
    set_key(u"meta_dump_size", u"2048");
    schedule();   // send_usage_metadata off
    EXPECT_FALSE(meta_dump_running());
    EXPECT_FALSE(meta_dump_check_requested());

    settings().send_usage_metadata = true;
    command("dump ip");
    schedule();
    EXPECT_EQ(error_text.find("meta_dump: can't activate, regular dumping is on\n") != std::string::npos, true)
        << error_text;
    // A regular dump is looked at before the qualification, so this run does not ask for a check
    // either.
    EXPECT_FALSE(meta_dump_check_requested());
    command("dump off");

    schedule();
    EXPECT_TRUE(meta_dump_check_requested());
    EXPECT_FALSE(meta_dump_running());
}

TEST_F(meta_dump_schedule, a_qualified_line_dumps_once_and_records_the_day)
{
    set_key(u"meta_dump_freq", u"1000000");
    set_key(u"meta_dump_dur", u"60");
    set_key(u"meta_dump_size", u"2048");
    settings().send_usage_metadata = true;
    qualify();
    // The run inside qualify() only requested the check; it takes this second one to start the
    // dump.
    schedule();
    EXPECT_TRUE(meta_dump_running());
    EXPECT_NE(error_text.find("meta_dump: activated for 60 secs and 2 kb\n"), std::string::npos) << error_text;
    // The integer division drops the time of day: 100000 / 86400 is 1, giving 86400. The key holds
    // this start of the day as decimal text.
    const uint32_t day = cl::time_now_value(true) / 86400 * 86400;
    std::u16string last;
    ASSERT_TRUE(settings().ini->get_string(u"all", u"meta_dump_last", last));
    EXPECT_EQ(last, cl::format(u"%?", day));
    finish();

    // Within 365 days of that day no further dump starts. (The first dump's
    // end timer comes on the way and finds nothing running.)
    advance_ms(int64_t(364) * 86400 * 1000);
    run_timers();
    schedule();
    EXPECT_FALSE(meta_dump_running());
    // Now 366 days in total. The dump starts without another check, so the qualification has
    // lasted all this time.
    advance_ms(int64_t(2) * 86400 * 1000);
    run_timers();
    schedule();
    EXPECT_TRUE(meta_dump_running());
    finish();
}

TEST_F(meta_dump_schedule, every_figure_of_the_check_must_show_a_line_in_real_use)
{
    struct row {
        bool authoritative;
        uint64_t time_used, volrx, voltxraw;
        uint32_t calibrated;
        bool qualified;
    };
    // The first row passes with every figure at its lowest accepted value; each other row changes
    // just one of them to a refused value. The limits 86400, 104857600 and 10485760 must be
    // exceeded, while 95 itself is enough.
    const row rows[] = {
        {true, 86401, 104857601, 10485761, 95, true},  {false, 86401, 104857601, 10485761, 95, false},
        {true, 86400, 104857601, 10485761, 95, false}, {true, 86401, 104857600, 10485761, 95, false},
        {true, 86401, 104857601, 10485760, 95, false}, {true, 86401, 104857601, 10485761, 94, false},
    };
    settings().send_usage_metadata = true;
    for (const row& r : rows) {
        // Without this, the qualification won by the first row would still hold for the rows that
        // must fail.
        meta_dump_schedule_reset();
        meta_dump_check(true, 86401, 104857601, 10485761, 95);
        EXPECT_FALSE(meta_dump_qualified()) << "no check was requested";
        // No frequency key is set in this test, so the request for a check does not depend on the
        // draw.
        schedule();
        ASSERT_TRUE(meta_dump_check_requested());
        meta_dump_check(r.authoritative, r.time_used, r.volrx, r.voltxraw, r.calibrated);
        // An answer uses up the request whether or not the line qualifies.
        EXPECT_FALSE(meta_dump_check_requested());
        EXPECT_EQ(meta_dump_qualified(), r.qualified) << r.time_used << " " << r.volrx << " " << r.voltxraw;
    }
}

}  // namespace
}  // namespace analyze_test
