// nbl_trace_test.cpp: the buffer list dump at trace levels 2, 3 and 4, its
// ring of eight, and MDL lines that start where the data start.
#include <gtest/gtest.h>

#include "common/format/format.h"
#include "driver/control/global_settings.h"
#include "driver/ndis/nbl_trace.h"
#include "driver/ndis/tests/ndis_fixture.h"

using namespace ndis_test;

namespace {

// An IPv4 UDP frame of 60 bytes.
ndis::frame udp_frame()
{
    // All 60 bytes start at zero, so the 18 bytes of payload behind the 42 header bytes set below
    // stay zero.
    ndis::frame f(60, 0);
    // The lengths must agree for the frame to decode: 14 bytes of Ethernet header leave an IPv4
    // total length of 46, and 20 bytes of IPv4 header leave a UDP length of 26.
    const uint8_t head[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0x08, 0x00, 0x45, 0, 0, 46, 0, 1, 0, 0, 64, 17,
                            0, 0, 10, 0, 0, 1, 10, 0, 0, 2, 0x12, 0x34, 0x00, 0x35, 0, 26, 0, 0};
    std::copy(std::begin(head), std::end(head), f.begin());
    return f;
}

}  // namespace

// The ring gets the dump at each of the three levels; level 3 also writes it to the trace, and
// level 4 adds the MDL lines and the decoded frame.
TEST(nbl_trace, levels_two_three_and_four)
{
    ndis_driver d;
    ndis::sim_adapter& a = d.add(ethernet());
    // Pieces of 30 bytes split the frame over two MDLs, which is why MDL[1] is expected at level
    // 4.
    ndis::net_buffer_list* l = a.wire_lend({udp_frame()}, 30);
    // Drops what the attach wrote, so that the comparison with the ring text below sees the dump
    // alone.
    d.trace.take();
    struct row {
        int32_t level;
        bool traced, mdl_lines;
    };
    for (const row& r : {row{2, false, false}, row{3, true, false}, row{4, true, true}}) {
        the_global_settings()->func_trace = r.level;
        // Read before the call, because the dump goes into the slot the index names now and then
        // moves the index on.
        uint32_t slot = nbl_trace_ring_index();
        nbl_trace(nullptr, l, false);
        the_global_settings()->func_trace = 0;
        nbl_trace_entry e = nbl_trace_ring_entry(slot);
        EXPECT_EQ(e.nbl, l);
        // Searching backwards from position 0 can match only at the start, so this is a test for a
        // prefix. The list heads its own chain, hence the same address twice.
        EXPECT_EQ(e.text.rfind(cl::format("nbl(rx) at %p:\n  [0] at %p: Context=", static_cast<void*>(l),
                                          static_cast<void*>(l)),
                               0),
                  0u)
            << e.text;
        EXPECT_NE(e.text.find("    nb[0] at "), std::string::npos);
        EXPECT_NE(e.text.find("DataLength=60 DataOffset=0\n"), std::string::npos) << e.text;
        EXPECT_EQ(e.text.find("      MDL[0] at ") != std::string::npos, r.mdl_lines) << r.level;
        std::string t = d.trace.take();
        // At level 2 the trace is empty while the ring text is not, so the two differ.
        EXPECT_EQ(t == e.text, r.traced) << r.level;
        if (r.mdl_lines) {
            EXPECT_NE(e.text.find("      MDL[1] at "), std::string::npos);
            EXPECT_NE(e.text.find("        :00010203 04050607"), std::string::npos) << e.text;
            EXPECT_NE(e.text.find("10.0.0.1"), std::string::npos) << e.text;   // the decoded frame
        }
    }
    a.miniport_return(l);
}

TEST(nbl_trace, ninth_dump_overwrites_the_first)
{
    ndis_driver d;
    ndis::sim_adapter& a = d.add(ethernet());
    ndis::net_buffer_list* l = a.protocol_lend({make_frame(40)});
    uint32_t start = nbl_trace_ring_index();
    // The packet addresses 1 to 9 are made up and serve as marks, so nbl_trace may store them but
    // must not read through them.
    for (uint32_t i = 0; i < 9; ++i)
        nbl_trace(reinterpret_cast<cl::transfer_block*>(uintptr_t(i + 1)), l, true);
    EXPECT_EQ(nbl_trace_ring_index(), (start + 9) % nbl_trace_ring_size);
    // With eight slots the ninth dump, i = 8, lands on the first slot again, and the second slot
    // still holds packet 2.
    EXPECT_EQ(nbl_trace_ring_entry(start).packet, reinterpret_cast<void*>(uintptr_t(9)));
    EXPECT_EQ(nbl_trace_ring_entry(start + 1).packet, reinterpret_cast<void*>(uintptr_t(2)));
    a.protocol_send_complete(l);
}

TEST(nbl_trace, data_offset_in_the_second_mdl)
{
    ndis_driver d;
    ndis::sim_adapter& a = d.add(ethernet());
    ndis::net_buffer_list* l = a.wire_lend({make_frame(50, 1)}, 20);
    ndis::net_buffer* nb = l->first_net_buffer;
    // The MDLs hold 20, 20 and 10 bytes, so offset 25 is byte 5 of the second one. These fields
    // describe one position and have to change together; 25 of the 50 bytes remain.
    nb->data_offset = 25;
    nb->current_mdl = nb->mdl_chain->next;
    nb->current_mdl_offset = 5;
    nb->data_length = 25;
    std::string text = nbl_dump(l, "rx", 1);
    EXPECT_EQ(text.find("MDL[0]"), std::string::npos) << text;
    size_t at = text.find("      MDL[1] at ");
    ASSERT_NE(at, std::string::npos) << text;
    // The second MDL is dumped from its sixth byte: 15 bytes, 0x1a first.
    EXPECT_NE(text.find("        :1a1b1c1d 1e1f2021 22232425 262728", at), std::string::npos) << text;
    // Undoes the shift, so that the adapter gets its list back as it lent it.
    nb->data_offset = 0;
    nb->current_mdl = nb->mdl_chain;
    nb->current_mdl_offset = 0;
    nb->data_length = 50;
    a.miniport_return(l);
}
