// resend_filter_test.cpp: the resend filter through a port's analysis,
// scheduler and egress layers: a sent segment that repeats one still waiting
// in the scheduler's queues is dropped and counted, any other goes on.
#include "driver/shaping/tests/schedule_fixture.h"
#include "driver/shaping/tests/tcp_fixture.h"

using namespace schedule_test;
using tcp_test::segment;

namespace {

// Builds on the fixture's layer chain and opens one TCP connection whose later segments all stay
// in a limit class queue, so a test can send a segment and then its repetition while the first
// still waits.
class resend_filter : public schedule_fixture {
protected:
    resend_filter()
    {
        // The base fixture fills only the record, keeper and analysis in its parts; the scheduler
        // pointer and the analysis layer's way to the parts are set here, before the first segment
        // is sent.
        analysis.chain = &parts;
        parts.schedule = &scheduler;
        // These settings are shared by the whole process, so they are reset for each test; the
        // last case of the table leaves the filter off.
        the_tcp_vars() = tcp_vars{};
        the_tcp_vars().resend_in_queue = true;
        // One second of 1000 bytes goes at once; after it everything to
        // port 80 waits.
        command(u"limit class up -speed 1000");
        // The filter must exist before the handshake, because these segments are what use up the
        // class credit: 1000 - 40 - 40 leaves 920, and the 1040-byte data segment still goes and
        // takes it to -120.
        command(u"limit filter -A -tcp-dport 80 -c up");
        tx({1000, 0, tcp_syn});
        analysis.receive(analyze_test::make_block(tcp_test::segment_frame(true, {5000, 1001, tcp_syn | tcp_ack})));
        tx({1001, 5001, tcp_ack});
        tx({1001, 5001, tcp_ack, 30000, {}, 1000});
        up = limit_set_find_class(scheduler.lim_set, u"up");
    }
    // The parts are declared after the analysis layer in the base and so are destroyed before it;
    // clearing the pointer keeps the layer from holding a dangling one.
    ~resend_filter() override { analysis.chain = nullptr; }

    void tx(const segment& s) { send(tcp_test::segment_frame(false, s)); }
    const tcp_segment_stats& port_stats() const { return analysis.stats.tcp; }

    traffic_class* up = nullptr;
};

TEST_F(resend_filter, a_copy_of_a_queued_segment_is_dropped_anything_else_goes_on)
{
    ASSERT_NE(up, nullptr);
    // Zero shows that the handshake and the first data segment all left on the credit; the clock
    // stands still from here on, so nothing queued below drains.
    ASSERT_EQ(up->packets_in_queue, 0u);
    const bytes ts1{1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0};
    const bytes ts2{1, 1, 8, 10, 0, 0, 0, 2, 0, 0, 0, 0};
    const bytes sack{1, 1, 5, 10, 0, 0, 0x13, 0x89, 0, 0, 0x13, 0x8A};
    const bytes other1{30, 4, 0, 1}, other2{30, 4, 0, 2};
    struct resend_case {
        const char* what;
        segment queued;
        segment repeated;   // its sequence number relative to the queued one's
        bool filter_on, dropped;
    };
    const resend_case cases[] = {
        {"an exact copy", {0, 5001, tcp_ack, 30000, {}, 1000}, {0, 5001, tcp_ack, 30000, {}, 1000}, true, true},
        {"a shorter copy", {0, 5001, tcp_ack, 30000, {}, 1000}, {0, 5001, tcp_ack, 30000, {}, 500}, true, true},
        {"a longer one", {0, 5001, tcp_ack, 30000, {}, 500}, {0, 5001, tcp_ack, 30000, {}, 1000}, true, false},
        {"other flags", {0, 5001, tcp_ack, 30000, {}, 1000}, {0, 5001, tcp_ack | tcp_psh, 30000, {}, 1000}, true,
         false},
        {"a window end moved on", {0, 5001, tcp_ack, 30000, {}, 1000}, {0, 5001, tcp_ack, 40000, {}, 1000}, true,
         false},
        {"options of a copy queued without any", {0, 5001, tcp_ack, 30000, {}, 1000},
         {0, 5001, tcp_ack, 30000, ts1, 1000}, true, true},
        {"other timestamps and SACK blocks", {0, 5001, tcp_ack, 30000, ts1, 1000},
         {0, 5001, tcp_ack, 30000, [&] {
              // Both timestamp and SACK options follow, 24 bytes in all, against 12 in the queued
              // segment.
              bytes o = ts2;
              o.insert(o.end(), sack.begin(), sack.end());
              return o;
          }(),
          1000},
         true, true},
        {"another lasting option", {0, 5001, tcp_ack, 30000, other1, 1000}, {0, 5001, tcp_ack, 30000, other2, 1000},
         true, false},
        {"a new segment", {0, 5001, tcp_ack, 30000, {}, 1000}, {1000, 5001, tcp_ack, 30000, {}, 1000}, true, false},
        {"an exact copy, the filter off", {0, 5001, tcp_ack, 30000, {}, 1000}, {0, 5001, tcp_ack, 30000, {}, 1000},
         false, false},
    };
    tcp_con* con = analysis.tcp.begin()->second;
    // The handshake's data covered 1001 to 2000. Each case then moves on by 2000, room for two
    // segments of 1000 bytes, so no case overlaps an earlier one.
    uint32_t next = 2001;
    for (const resend_case& k : cases) {
        SCOPED_TRACE(k.what);
        the_tcp_vars().resend_in_queue = k.filter_on;
        segment queued = k.queued, repeated = k.repeated;
        queued.seq = next;
        repeated.seq += next;
        next += 2000;
        tx(queued);
        // Read after the first segment was queued, so the differences below belong to the
        // repetition alone.
        const uint32_t waiting = up->packets_in_queue;
        const uint64_t filtered = port_stats().filtered_resend_packets;
        tx(repeated);
        EXPECT_EQ(port_stats().filtered_resend_packets - filtered, k.dropped ? 1u : 0u);
        EXPECT_EQ(up->packets_in_queue, waiting + (k.dropped ? 0u : 1u));
    }
    // Counted for the port and the connection with the IP lengths.
    EXPECT_EQ(port_stats().filtered_resend_packets, 4u);
    EXPECT_EQ(con->stats.filtered_resend_packets, 4u);
    // The dropped repetitions in table order: 1000 and 500 bytes of data behind 40 bytes of
    // headers, then 1000 with 12 and with 24 bytes of options.
    EXPECT_EQ(con->stats.filtered_resend_bytes, 1040u + 540u + 1052u + 1064u);
    // Nothing passed the queue meanwhile: the filter held no packet back.
    EXPECT_EQ(sent(), 3u);
}

}  // namespace
