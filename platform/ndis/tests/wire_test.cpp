// wire_test.cpp: the adapter's NDIS side over a wire of the test's own:
// frames that leave either edge reach the wire's transmit and deliver, the
// wire's OID answers come before the common table, frames a backend hands
// over without a copy cross and come back, and observers see every frame
// until they are removed.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

#include "platform/ndis/adapter.h"
#include "platform/ndis/wire.h"

namespace {

ndis::adapter_description wired_adapter()
{
    ndis::adapter_description d;
    d.key_name = u"0002";
    d.net_cfg_instance_id = u"{1A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9}";
    // The frame sizes below follow from this: 1400 bytes of payload and a 14-byte Ethernet header
    // make a send of 1414.
    d.mtu = 1400;
    return d;
}

// Stands in for a backend: it copies the bytes of what the adapter hands it, so a test can compare
// them after the lists have gone back. Frames sent at the protocol edge end up in out, frames
// received at the wire edge in up.
struct recording_wire final : ndis::wire {
    std::mutex lock;
    std::vector<ndis::frame> out, up;
    uint32_t mtu_asked = 0;

    const char* backend() const override { return "test"; }
    bool transmit(ndis::net_buffer_list* lists) override
    {
        keep(lists, out);
        return true;
    }
    bool deliver(ndis::net_buffer_list* lists, bool) override
    {
        keep(lists, up);
        return true;
    }
    bool answer_oid(ndis::oid_request& r, ndis::status& result) override
    {
        // Any other OID is declined with result and the request left untouched, which lets the
        // adapter go on to its common table.
        if (r.oid != 0x00010111)   // maximum total size
            return false;
        ++mtu_asked;
        uint32_t v = 9000;
        std::memcpy(r.information_buffer, &v, 4);
        r.bytes_written = 4;
        result = ndis::status::success;
        return true;
    }
    // Walks both levels, the chain of lists and the buffers in each, and adds one entry per
    // buffer: a list of two frames gives two entries, in chain order. The lock covers both
    // vectors, whichever edge calls.
    void keep(ndis::net_buffer_list* lists, std::vector<ndis::frame>& to)
    {
        std::lock_guard<std::mutex> g(lock);
        for (ndis::net_buffer_list* l = lists; l; l = l->next)
            for (ndis::net_buffer* b = l->first_net_buffer; b; b = b->next)
                to.push_back(ndis::buffer_bytes(b));
    }
};

// Counts one per buffer, not per list, by the side the adapter reports.
struct counting_observer final : ndis::frame_observer {
    uint32_t wire_side = 0, protocol_side = 0;
    void seen(const ndis::adapter&, bool wire, const ndis::net_buffer*) override
    {
        ++(wire ? wire_side : protocol_side);
    }
};

// A frame in a buffer of its own, as a backend reads one.
ndis::adapter::owned_frame owned(size_t size, uint8_t fill)
{
    // The array is not deleted in the tests: it goes to the adapter with the owned call.
    uint8_t* p = new uint8_t[size];
    std::memset(p, fill, size);
    return {p, uint32_t(size)};
}

}  // namespace

TEST(adapter_wire, frames_leave_through_the_wire_of_either_edge)
{
    auto w = std::make_unique<recording_wire>();
    // Taken before the move, since w is null afterwards; it holds as long as the adapter that owns
    // the wire.
    recording_wire& seen = *w;
    ndis::adapter a(wired_adapter(), std::move(w));
    EXPECT_STREQ(a.backend(), "test");
    const ndis::frame f(90, 0x11), g(60, 0x22);
    // Two lists of one frame each, cut into MDLs of 32 bytes: f's 90 lie in three (32, 32, 26),
    // g's 60 in two (32, 28). The comparison below thus also checks that the pieces are joined in
    // order.
    ASSERT_TRUE(a.protocol_send({{f}, {g}}, 32));
    ASSERT_TRUE(a.wire_receive({{g}}));
    EXPECT_EQ(seen.out, (std::vector<ndis::frame>{f, g}));
    EXPECT_EQ(seen.up, (std::vector<ndis::frame>{g}));
    EXPECT_EQ(a.sends_outstanding() + a.receives_outstanding(), 0u);
    EXPECT_EQ(a.edge_faults(), 0u);
}

TEST(adapter_wire, owned_frames_cross_without_a_copy_and_come_back)
{
    auto w = std::make_unique<recording_wire>();
    recording_wire& seen = *w;
    ndis::adapter a(wired_adapter(), std::move(w));
    ndis::adapter::owned_frame sends[] = {owned(1414, 1), owned(60, 2), owned(600, 3)};
    a.protocol_send_owned(sends, 3);
    // A frame of 1514 bytes, 100 above the largest send for this MTU, is still expected to be
    // delivered.
    ndis::adapter::owned_frame receives[] = {owned(1514, 4), owned(64, 5)};
    a.wire_receive_owned(receives, 2);
    ASSERT_EQ(seen.out.size(), 3u);
    EXPECT_EQ(seen.out[0], ndis::frame(1414, 1));   // the MTU of 1400 and a header
    EXPECT_EQ(seen.out[2], ndis::frame(600, 3));
    ASSERT_EQ(seen.up.size(), 2u);
    EXPECT_EQ(seen.up[1], ndis::frame(64, 5));
    EXPECT_EQ(a.sends_completed(), 3u);
    EXPECT_EQ(a.receives_returned(), 2u);
    EXPECT_EQ(a.sends_outstanding() + a.receives_outstanding(), 0u);
    EXPECT_EQ(a.edge_faults(), 0u);
}

TEST(adapter_wire, the_wire_answers_its_oids_before_the_common_table)
{
    auto w = std::make_unique<recording_wire>();
    recording_wire& seen = *w;
    ndis::adapter a(wired_adapter(), std::move(w));
    struct row {
        uint32_t oid, value;
    };
    const row rows[] = {{0x00010111, 9000},   // the wire's
                        {0x00010103, 0}};     // the table's: medium 802.3
    for (const row& r : rows) {
        // Starts as all ones because the second row expects 0: a buffer nobody wrote would
        // otherwise pass.
        uint32_t v = 0xFFFFFFFF;
        ndis::oid_request q;
        q.request_type = ndis::request_query_information;
        q.oid = r.oid;
        q.information_buffer = &v;
        q.information_buffer_length = 4;
        EXPECT_EQ(a.protocol_oid(&q), ndis::status::success) << std::hex << r.oid;
        EXPECT_EQ(v, r.value) << std::hex << r.oid;
    }
    // One, not two: the second request reached the wire's handler but was declined before the
    // count.
    EXPECT_EQ(seen.mtu_asked, 1u);
}

TEST(adapter_wire, observers_see_each_edge_until_removed)
{
    ndis::adapter a(wired_adapter(), std::make_unique<recording_wire>());
    counting_observer o;
    a.add_observer(&o);
    // One list with two buffers, so the wire side counts 2.
    ASSERT_TRUE(a.protocol_send({{ndis::frame(64, 1), ndis::frame(64, 2)}}));
    ASSERT_TRUE(a.wire_receive({{ndis::frame(64, 3)}}));
    EXPECT_EQ(o.wire_side, 2u);
    EXPECT_EQ(o.protocol_side, 1u);
    // The observer is declared after the adapter and destroyed before it, so it has to be removed
    // while both exist.
    a.remove_observer(&o);
    ASSERT_TRUE(a.protocol_send({{ndis::frame(64, 4)}}));
    // Still 2, as the frame sent after the removal is not counted.
    EXPECT_EQ(o.wire_side, 2u);
}
