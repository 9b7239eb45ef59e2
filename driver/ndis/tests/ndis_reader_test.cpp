// ndis_reader_test.cpp: reading a NET_BUFFER's data through its MDLs
// (offsets, piece ends, lazy mapping, mapping failures) and the writable
// copy of a packet's data with a gap, which never writes outside its
// buffer and leaves no byte outside the packet.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/ndis/nbl_store.h"
#include "driver/ndis/ndis_connection.h"
#include "driver/ndis/ndis_reader.h"
#include "driver/ndis/tests/ndis_fixture.h"

using namespace ndis_test;

namespace {

std::vector<uint8_t> read_all(cl::mem_block_rd_base& rd, uint32_t max)
{
    std::vector<uint8_t> out;
    while (rd.remaining() > 0) {
        cl::mem_span s = rd.next_span(std::min(max, rd.remaining()));
        if (!s.data || !s.length)
            break;
        out.insert(out.end(), s.data, s.data + s.length);
    }
    return out;
}

std::vector<uint8_t> packet_bytes(cl::transfer_block* p)
{
    p->set_pos(0);
    std::vector<uint8_t> out;
    for (;;) {
        cl::mem_span s = p->next_span(0xFFFFFFFF);
        if (!s.data || !s.length)
            break;
        out.insert(out.end(), s.data, s.data + s.length);
    }
    return out;
}

}  // namespace

TEST(ndis_reader, walks_pieces_from_the_current_offset)
{
    ndis_driver d;
    ndis::sim_adapter& a = d.add(ethernet());
    ndis::frame f = make_frame(100, 3);
    ndis::net_buffer_list* l = a.wire_lend({f}, 40);   // MDLs of 40, 40 and 20 bytes
    ndis::net_buffer* nb = l->first_net_buffer;
    nb->current_mdl_offset = 5;
    nb->data_length = 95;
    cl::ndis_mem_block rd(nb);
    EXPECT_EQ(rd.remaining(), 95u);
    cl::mem_span s = rd.next_span(1000);
    ASSERT_TRUE(s.data);
    EXPECT_EQ(s.length, 35u);   // to the end of the first MDL
    EXPECT_EQ(s.data[0], f[5]);
    rd.set_pos(50);             // inside the second MDL: chain byte 55
    s = rd.next_span(1000);
    EXPECT_EQ(s.length, 25u);   // to the end of the second MDL
    EXPECT_EQ(s.data[0], f[55]);
    rd.set_pos(0);
    EXPECT_EQ(read_all(rd, 7), std::vector<uint8_t>(f.begin() + 5, f.end()));
    rd.set_pos(95);             // exactly at the end of the chain
    s = rd.next_span(10);
    EXPECT_EQ(s.data, nullptr);
    EXPECT_EQ(s.length, 0u);
    a.miniport_return(l);
}

TEST(ndis_reader, maps_lazily_and_stops_at_a_failed_mapping)
{
    struct no_mapping : ndis::sim_faults {
        bool fail_mapping() override { return true; }
    };
    ndis_driver d;
    ndis::sim_adapter& a = d.add(ethernet());
    ndis::frame f = make_frame(60, 9);
    ndis::net_buffer_list* l = a.wire_lend({f}, 30);
    ndis::mdl* second = l->first_net_buffer->mdl_chain->next;
    second->mdl_flags = 0;   // not mapped into system space yet
    cl::ndis_mem_block rd(l->first_net_buffer);
    EXPECT_EQ(rd.next_span(100).length, 30u);
    no_mapping fault;
    ndis::set_sim_faults(&fault);
    EXPECT_EQ(rd.next_span(100).data, nullptr);
    ndis::set_sim_faults(nullptr);
    EXPECT_EQ(rd.next_span(100).length, 30u);
    EXPECT_TRUE(second->mdl_flags & ndis::mdl_mapped_to_system_va);
    a.miniport_return(l);
}

TEST(ndis_reader, writable_copy_of_lent_data_opens_the_gap)
{
    ndis_driver d;
    ndis::sim_adapter& a = d.add(ethernet());
    ndis_connection* c = adapter_list.at(0);
    ndis::frame f = make_frame(100, 1);
    ndis::net_buffer_list* l = a.wire_lend({f}, 40);
    l->child_ref_count = 1;
    cl::transfer_block* p = cl::transfer_block_new(0, 3, 0, 0);
    ndis::mdl* m = l->first_net_buffer->mdl_chain;
    for (int i = 0; i < 3; ++i, m = m->next)
        p->spans()[i] = {static_cast<uint8_t*>(m->mapped_system_va), m->byte_count};
    p->set_length(100);
    p->pkt.received_nbl = l;
    p->pkt.filter_handle = c->filter_handle;
    p->pkt.adapter = c;
    for (uint32_t gap : {0u, 8u}) {
        if (gap)
            p->pkt.flags &= uint8_t(~tb_private_buffer);   // a second call copies anew
        uint8_t* data = packet_make_writable(p, 20, gap);
        ASSERT_TRUE(data);
        EXPECT_EQ(p->position(), 0u);
        EXPECT_EQ(p->spans_in_use(), 1u);
        EXPECT_EQ(p->length(), 100u + gap);
        std::vector<uint8_t> got = packet_bytes(p);
        ASSERT_EQ(got.size(), 100u + gap);
        EXPECT_TRUE(std::equal(f.begin(), f.begin() + 20, got.begin()));
        EXPECT_TRUE(std::equal(f.begin() + 20, f.end(), got.begin() + 20 + gap));
        EXPECT_TRUE(p->pkt.flags & tb_private_buffer);
        if (!gap)
            nt::free_pool(data);   // the test made two copies; the packet frees the last
    }
    EXPECT_EQ(a.receives_returned(), 0u);   // still refers to the list
    p->release();                            // frees the copy, returns the list
    EXPECT_EQ(a.receives_returned(), 1u);
    EXPECT_EQ(a.edge_faults(), 0u);
}

TEST(ndis_reader, writable_own_data_never_moves_past_its_room)
{
    struct row {
        uint32_t length, spare, pos, gap;
    };
    // Room behind the data or none; gaps at the start, middle and end.
    const row rows[] = {{60, 16, 20, 8}, {60, 0, 20, 8}, {64, 0, 0, 4}, {64, 0, 64, 4}, {40, 8, 10, 8},
                        {40, 4, 10, 8}};
    for (const row& r : rows) {
        cl::transfer_block* p = cl::transfer_block_new(r.length, 1, 0, r.spare);
        ndis::frame f = make_frame(r.length, 5);
        p->append(f.data(), r.length);
        p->set_length(r.length);
        uint8_t* data = packet_make_writable(p, r.pos, r.gap);
        ASSERT_TRUE(data);
        std::vector<uint8_t> got = packet_bytes(p);
        ASSERT_EQ(got.size(), r.length + r.gap) << r.length << "+" << r.spare;
        EXPECT_TRUE(std::equal(f.begin(), f.begin() + r.pos, got.begin()));
        EXPECT_TRUE(std::equal(f.begin() + r.pos, f.end(), got.begin() + r.pos + r.gap));
        EXPECT_EQ(p->length(), r.length + r.gap);
        p->release();
    }
}
