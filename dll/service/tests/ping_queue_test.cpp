// ping_queue_test.cpp: the ping executive against a driver played by the
// test, with no packet sent: what the start registers and the stop takes
// back, the queue reader's handling of bad, incomplete, overlong and
// ignored records, a queue that was never mapped, a neighbour search
// without targets, and the events that the service's link registers.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/timer/global_timers.h"
#include "common/trace/string_trace.h"
#include "common/trace/tracer.h"
#include "dll/service/ping_executive.h"
#include "dll/service/service_globals.h"
#include "dll/service/service_start.h"
#include "dll/service/tests/ping_driver.h"
#include "platform/machine/test_root.h"
#include "platform/win32/sysinfo/system_sources.h"

namespace ping_queue_test {

using ping_test::record;
using ping_test::v4;

size_t occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

struct queue_fixture : ::testing::Test {
    machine::test_root root;
    std::string trace;
    cl::string_trace sink{&trace};
    std::unique_ptr<ping_test::ping_driver> drv;

    void SetUp() override
    {
        velkond::globals();
        cl::tracer_add(&cl::msg_tracer, &sink);
        velkond::lib_enter();
    }
    void TearDown() override
    {
        velkond::the_driver().close();
        velkond::lib_leave();
        cl::tracer_remove(&cl::msg_tracer, &sink);
    }
    void link(bool map_queue = true)
    {
        drv = std::make_unique<ping_test::ping_driver>(root.path(), map_queue);
        ASSERT_TRUE(velkond::the_driver().open(velkond::service_device_name));
    }
    // Bounded wait until the reader has taken everything the driver wrote.
    bool drained()
    {
        for (int i = 0; i < 3000; ++i) {
            if (drv->read_count() == drv->write_count())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    std::string lines()
    {
        cl::tracer_flush(&cl::msg_tracer);
        return trace;
    }
};

TEST_F(queue_fixture, start_registers_once_and_the_stop_takes_back)
{
    link();
    {
        velkond::ping_executive x;
        x.start();
        x.start();
        EXPECT_TRUE(x.is_attached());
        EXPECT_EQ(drv->count(4, "ping_event"), 1u);
        EXPECT_EQ(drv->count(4, "event4"), 1u);
        EXPECT_EQ(drv->count(2, "ping_q"), 1u);
        EXPECT_EQ(drv->values("ping_register"), std::vector<uint16_t>{uint16_t(win::get_current_process_id())});
        EXPECT_EQ(drv->values("udp_register"), std::vector<uint16_t>{1});
        EXPECT_EQ(drv->values("udp_register6"), std::vector<uint16_t>{1});
        EXPECT_EQ(drv->count(5, "ping_event"), 0u);
    }
    EXPECT_EQ(drv->count(5, "ping_event"), 1u);
    EXPECT_EQ(drv->values("udp_register"), (std::vector<uint16_t>{1, 0}));
    EXPECT_EQ(drv->values("udp_register6"), (std::vector<uint16_t>{1, 0}));
    EXPECT_EQ(drv->count(4, "ping_event"), 1u);   // ping_register, event4 and the queue stay
}

// A record the reader cannot use empties the queue with the line; the next
// good record is read normally. Kind 5 (the driver's own) is read and dropped.
TEST_F(queue_fixture, bad_records_empty_the_queue_and_the_reader_goes_on)
{
    link();
    velkond::ping_executive x;
    x.start();
    const auto any = v4(127, 0, 0, 1);
    std::vector<uint8_t> bad_magic = record(5, any, any, 0, 0);
    bad_magic[0] ^= 1;
    struct row {
        const char* what;
        std::vector<uint8_t> bytes;
        size_t lines;
    } rows[] = {
        {"kind 5 is consumed and ignored", record(5, any, any, 0, 0, std::vector<uint8_t>(20)), 0},
        {"wrong magic", bad_magic, 1},
        {"length below the header", record(5, any, any, 0, 0, {}, 47), 1},
        {"length beyond the ring: could never complete", record(5, any, any, 0, 0, {}, 0x10001), 1},
    };
    size_t expected = 0;
    for (const row& r : rows) {
        drv->put(r.bytes);
        drv->put(record(5, any, any, 0, 0));   // lost with a bad one: the queue is emptied
        ASSERT_TRUE(drained()) << r.what;
        expected += r.lines;
        EXPECT_EQ(occurrences(lines(), "ping_q desynchronized!\n"), expected) << r.what;
        drv->put(record(5, any, any, 0, 0, std::vector<uint8_t>(8)));
        ASSERT_TRUE(drained()) << r.what;
        EXPECT_EQ(occurrences(lines(), "ping_q desynchronized!\n"), expected) << r.what;
    }
}

// A record not yet whole: the job returns (the timer's other jobs run) and
// reads it once the rest is there.
TEST_F(queue_fixture, an_incomplete_record_waits_for_the_next_event)
{
    link();
    velkond::ping_executive x;
    x.start();
    const auto any = v4(127, 0, 0, 1);
    std::vector<uint8_t> whole = record(5, any, any, 0, 0, std::vector<uint8_t>(200));
    const uint32_t before = drv->read_count();
    drv->put(std::vector<uint8_t>(whole.begin(), whole.begin() + 100));
    cl::event other;
    cl::timer_handle other_job{nullptr};
    std::atomic<int> runs{0};
    cl::add_timer(&cl::fast_timer, &other_job, [&runs] { ++runs; }, other, 0);
    other.set();
    for (int i = 0; i < 3000 && runs == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(runs.load(), 1) << "the fast timer is held by the queue job";
    cl::cancel_timer(&other_job, true);
    EXPECT_EQ(drv->read_count(), before);
    drv->put(std::vector<uint8_t>(whole.begin() + 100, whole.end()));
    ASSERT_TRUE(drained());
    EXPECT_EQ(lines().find("ping_q"), std::string::npos) << trace;
}

// No mapping (the value comes back as sent) and a closed handle give no
// queue: the executive reads nothing instead of taking the value as an address.
TEST_F(queue_fixture, a_queue_that_was_not_mapped_is_never_read)
{
    {
        velkond::ping_executive closed;
        closed.start();
        EXPECT_FALSE(closed.is_attached());
    }
    link(false);
    velkond::ping_executive x;
    x.start();
    EXPECT_EQ(drv->count(2, "ping_q"), 1u);
    EXPECT_FALSE(x.is_attached());
    drv->set_event("ping_event");
}

// A search without targets (or without hops) ends at once without a match:
// "event4" reset, "event3" signalled, nothing sent.
TEST_F(queue_fixture, a_search_without_targets_ends_at_once)
{
    link();
    velkond::ping_executive x;
    x.start();
    const auto local = v4(10, 0, 0, 1);
    struct row {
        const char* what;
        std::vector<uint8_t> bytes;
    } rows[] = {
        {"no targets", record(2, local, local, 0, 3, ping_test::nm_body({{{{10, 0, 0, 0}}, {{255, 0, 0, 0}}}}, {}))},
        {"no hops", record(2, local, local, 0, 0, ping_test::nm_body({}, {cl::ip_adr{{10, 0, 0, 9}}}))},
        {"counts beyond the record", record(2, local, local, 0, 3, {9, 0, 0, 0})},
    };
    // The reader moves its count before it handles a record: the signal is
    // waited for. A record whose counts do not fit makes no search and no
    // signal: the one after it brings exactly one.
    size_t signals = 0;
    for (const row& r : rows) {
        drv->set_event("event4");
        drv->put(r.bytes);
        const bool fits = std::string(r.what) != "counts beyond the record";
        if (!fits)
            drv->put(rows[0].bytes);
        ++signals;
        for (int i = 0; i < 3000 && drv->count(6, "event3") < signals; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(drv->count(6, "event3"), signals) << r.what;
        EXPECT_FALSE(drv->event_set("event4")) << r.what;
    }
    EXPECT_EQ(occurrences(lines(), "nm search: start\n"), 3u) << trace;
    EXPECT_EQ(trace.find("nm search: not found"), std::string::npos) << trace;
}

// The service's start against the driver: once linked it gives the driver
// its events in their order (the two WAN-ARP events, bind, connection
// table, then the usage event) before the ping executive registers; the
// stop takes back what the executive registered.
TEST_F(queue_fixture, the_link_registers_the_events_then_starts_the_pinger)
{
    drv = std::make_unique<ping_test::ping_driver>(root.path());
    ASSERT_TRUE(velkond::service_start());
    for (int i = 0; i < 3000 && occurrences(lines(), "notifications started\n") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(occurrences(lines(), "notifications started\n"), 1u) << trace;
    std::vector<std::string> order;
    for (const ping_test::named_call& c : drv->calls())
        order.push_back(std::to_string(c.op) + " " + c.name);
    const std::vector<std::string> first = {"4 wan_arp_event",  "4 wan_arp_event_v6", "4 bind_event",
                                            "4 tcpview_event", "4 send_usage_event", "4 ping_event"};
    ASSERT_GE(order.size(), first.size());
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + long(first.size())), first);
    EXPECT_EQ(drv->count(4, "event4"), 1u);
    EXPECT_EQ(drv->count(2, "ping_q"), 1u);
    EXPECT_EQ(drv->values("ping_register"), std::vector<uint16_t>{uint16_t(win::get_current_process_id())});
    velkond::service_stop();
    EXPECT_EQ(drv->count(5, "ping_event"), 1u);
    EXPECT_NE(lines().find("notifications stopped\n"), std::string::npos) << trace;
}

}  // namespace ping_queue_test
