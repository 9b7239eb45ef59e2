// syn_rewrite_test.cpp: TCP option rewriting through a started driver's
// port on the simulated adapter: a local SYN reaches the wire with the
// options receive-window expansion adds, and a layer that grows a packet's
// data makes the wire or the protocol see the grown data, whether the entry
// copied the packet (with a buffer list of its own) or not.
#include <gtest/gtest.h>

#include <cstring>

#include "common/packet/checksum.h"
#include "common/packet/headers.h"
#include "common/packet/tests/packet_builder.h"
#include "driver/common/packet_writable.h"
#include "driver/control/chain_parts.h"
#include "driver/control/global_settings.h"
#include "driver/control/shared_stat_info.h"
#include "driver/port/ndis_client.h"
#include "driver/port/port_chain.h"
#include "driver/port/tests/ports_fixture.h"

using namespace ndis_test;
using namespace ports_test;

namespace {

// A TCP segment between this host (port 40000) and the remote host given
// (port 80), with both checksums right.
ndis::frame tcp_frame(bool inbound_frame, const ip4& remote, uint8_t flags, const packet_test::bytes& options = {})
{
    return tcp_segment_frame(inbound_frame, remote, 1000, 0, flags, options);
}

bool checksums_right(const ndis::frame& frame)
{
    ndis::frame f = frame;
    cl::mem_block_rd rd(f.data() + 14, uint32_t(f.size() - 14));
    cl::packet_info pi;
    if (!pi.parse(rd, cl::ether_type_ipv4))
        return false;
    rd.set_pos(pi.transport_offset);
    return cl::inet_checksum(0, pi.ip_header, 20) == 0 && cl::transport_checksum_check(rd, pi) == 0;
}

// Grows every packet by four bytes 0xEE behind its Ethernet header.
class grow_layer final : public inserted_layer {
private:
    void look(cl::transfer_block* pkt) override
    {
        if (uint8_t* data = packet_make_writable(pkt, 14, 4))
            std::memset(data + 14, 0xEE, 4);
    }
};

ndis::frame grown(const ndis::frame& f)
{
    ndis::frame g = f;
    g.insert(g.begin() + 14, 4, 0xEE);
    return g;
}

TEST(syn_rewrite, a_local_syn_of_20_bytes_reaches_the_wire_with_28_and_its_checksums_right)
{
    ports_driver d;
    ndis::sim_adapter& a = d.add(ethernet());
    ndis_client* p = lan_port();
    ASSERT_TRUE(a.protocol_send({{outbound({8, 8, 8, 8})}}));   // builds the chain
    ASSERT_NE(p->chain, nullptr);
    ASSERT_NE(p->chain->rwin_expand, nullptr);
    the_global_settings()->expand_rwin = true;
    p->chain->rwin_expand->expand_wscale = 6;
    p->info->ts_state = 2;
    const ndis::frame syn = tcp_frame(false, {8, 8, 4, 4}, 0x02);
    ASSERT_TRUE(a.protocol_send({{syn}}));
    ASSERT_EQ(a.wire_frames().size(), 2u);
    const ndis::frame out = a.wire_frames()[1];
    ASSERT_EQ(out.size(), syn.size() + 8);
    EXPECT_EQ(out[46] >> 4, 7);
    EXPECT_EQ(ndis::frame(out.begin() + 54, out.begin() + 62), (ndis::frame{3, 3, 6, 1, 2, 4, 2, 24}));
    EXPECT_EQ(out[16] << 8 | out[17], 48);
    EXPECT_TRUE(checksums_right(out));
    // Not shaping: the SYN passes as it is.
    p->info->ts_state = 1;
    ASSERT_TRUE(a.protocol_send({{syn}}));
    EXPECT_EQ(a.wire_frames().back(), syn);
    p->info->ts_state = 0;
    EXPECT_EQ(a.edge_faults(), 0u);
}

// Received segments get the option scan as they leave the chain upward:
// a remote SYN without MSS gets one (in a copy of the adapter's frame made
// in low resources too), an answer to an added window scale reaches the
// stack without it.
TEST(syn_rewrite, received_syns_reach_the_stack_with_the_options_adjusted)
{
    ports_driver d;
    ndis::sim_adapter& a = d.add(ethernet());
    ndis_client* p = lan_port();
    ASSERT_TRUE(a.protocol_send({{outbound({8, 8, 8, 8})}}));
    ASSERT_NE(p->chain, nullptr);
    the_global_settings()->expand_rwin = true;
    p->chain->rwin_expand->expand_wscale = 2;
    p->info->ts_state = 2;
    const ndis::frame syn = tcp_frame(true, {8, 8, 4, 5}, 0x02);
    for (const uint32_t flags : {0u, uint32_t(ndis::receive_flags_resources)}) {
        ASSERT_TRUE(a.wire_receive({{syn}}, flags));
        const ndis::frame up = a.protocol_frames().back();
        ASSERT_EQ(up.size(), syn.size() + 4) << flags;
        EXPECT_EQ(ndis::frame(up.begin() + 54, up.begin() + 58), (ndis::frame{2, 4, 2, 24}));
        EXPECT_TRUE(checksums_right(up));
    }
    ASSERT_TRUE(a.protocol_send({{tcp_frame(false, {8, 8, 4, 4}, 0x02)}}));
    const ndis::frame synack = tcp_frame(true, {8, 8, 4, 4}, 0x12, {2, 4, 5, 0xB4, 3, 3, 7, 1});
    ASSERT_TRUE(a.wire_receive({{synack}}, ndis::receive_flags_resources));
    const ndis::frame up = a.protocol_frames().back();
    ASSERT_EQ(up.size(), synack.size());
    EXPECT_EQ(ndis::frame(up.begin() + 58, up.begin() + 61), (ndis::frame{1, 1, 1}));
    EXPECT_TRUE(checksums_right(up));
    p->info->ts_state = 0;
    EXPECT_EQ(a.edge_faults(), 0u);
}

// The entry copies a frame received in low resources into a packet with its
// own buffer list; the list must describe the data as a layer left them.
TEST(syn_rewrite, grown_data_reach_the_wire_and_the_protocol_copied_or_not)
{
    grow_layer g;   // outlives the driver, whose chain may hold it to the end
    ports_driver d;
    ndis::sim_adapter& a = d.add(ethernet());
    ndis_client* p = lan_port();
    ASSERT_TRUE(a.protocol_send({{outbound({8, 8, 8, 8})}}));
    ASSERT_NE(p->chain, nullptr);
    g.insert_below(p);
    const ndis::frame out = outbound({8, 8, 8, 9});
    const ndis::frame in = inbound({8, 8, 4, 1});
    ASSERT_TRUE(a.protocol_send({{out}}));
    ASSERT_TRUE(a.wire_receive({{in}}));
    ASSERT_TRUE(a.wire_receive({{in}}, ndis::receive_flags_resources));
    EXPECT_EQ(a.wire_frames().back(), grown(out));
    const std::vector<ndis::frame> up = a.protocol_frames();
    ASSERT_EQ(up.size(), 2u);
    for (size_t i = 0; i < up.size(); ++i)
        EXPECT_EQ(up[i], grown(in)) << i;
    EXPECT_EQ(a.sends_outstanding(), 0u);
    EXPECT_EQ(a.receives_outstanding(), 0u);
    EXPECT_EQ(a.edge_faults(), 0u);
    g.remove();
}

}  // namespace
