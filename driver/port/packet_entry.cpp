// packet_entry.cpp: the road of every NET_BUFFER from NDIS into the driver:
// one packet per NET_BUFFER that a port takes, handed to the head of that
// port's chain; NET_BUFFERs that no port takes go on in single-buffer child
// lists, and the upper list is held until everything made from it is done.
#include "driver/common/packet_entry_info.h"
#include "driver/ndis/port_side.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/format/tformat.h"
#include "driver/ndis/filter_callbacks.h"
#include "driver/ndis/filter_registration.h"
#include "driver/control/global_settings.h"
#include "driver/ndis/nbl_store.h"
#include "driver/ndis/nbl_trace.h"
#include "driver/port/ndis_client.h"
#include "driver/ndis/ndis_connection.h"
#include "driver/ndis/ndis_reader.h"
#include "driver/port/port_table.h"
#include "platform/ndis/filter_module.h"

namespace {

constexpr uint32_t send_skip_flag = 0x10000000;
constexpr uint32_t receive_skip_flag = 0x80;

struct made_packet {
    cl::transfer_block* block;
    ndis_client* port;
};

// The entry's lists of the NET_BUFFERs of one list: the first few in place
// (a list of one NET_BUFFER is the rule on the packet path, and it costs no
// heap block), any further ones in a vector.
template <typename T, size_t in_place>
class few {
public:
    void push_back(const T& v)
    {
        if (count < in_place)
            items[count++] = v;
        else
            more.push_back(v);
    }
    bool empty() const { return count == 0; }
    template <typename Fn>
    void for_each(Fn fn)
    {
        for (size_t i = 0; i < count; ++i)
            fn(items[i]);
        for (T& v : more)
            fn(v);
    }

private:
    T items[in_place];
    size_t count = 0;
    std::vector<T> more;
};

int32_t filter_fix_bits()
{
    global_settings* g = the_global_settings();
    return g ? g->filter_fix : 3;
}

// The bytes behind the Ethernet header that the byte counters add; a frame
// shorter than the header adds none (its length is checked before the
// header is taken off).
uint32_t counted_bytes(uint32_t length) { return length > 14 ? length - 14 : 0; }

uint8_t send_offload_flags(const ndis::net_buffer_list* nbl, uint16_t& mss, uint32_t length)
{
    const uint32_t lso = ndis::info_u32(nbl, ndis::tcp_large_send_info);
    const bool is_lso = ((lso >> 20) & 0x3FF) != 0;
    mss = uint16_t(lso);
    const uint32_t csum = ndis::info_u32(nbl, ndis::tcp_ip_checksum_info);
    const bool ip_csum = csum & 0x10, tcp_csum = csum & 0x04, udp_csum = csum & 0x08;
    if (global_counters_on()) {
        if (is_lso) {
            global_packet_counters.tx_lso.fetch_add(1);
            global_packet_counters.tx_lso_bytes.fetch_add(counted_bytes(length));
        }
        global_packet_counters.tx_all.fetch_add(1);
        global_packet_counters.tx_all_bytes.fetch_add(counted_bytes(length));
    }
    return uint8_t((is_lso ? 1 : 0) | ((is_lso || ip_csum) ? 2 : 0) | 4 | ((is_lso || tcp_csum || udp_csum) ? 8 : 0) |
                   16);
}

uint8_t receive_offload_flags(const ndis::net_buffer_list* nbl, uint16_t& segments, uint16_t& dup_acks,
                              uint32_t length)
{
    if (the_filter.ndis_630_or_later) {
        const uint32_t rsc = ndis::info_u32(nbl, ndis::tcp_recv_seg_coalesce_info);
        segments = uint16_t(rsc);
        dup_acks = uint16_t(rsc >> 16);
    }
    const bool coalesced = segments != 0;
    if (global_counters_on()) {
        if (coalesced) {
            global_packet_counters.rx_rsc.fetch_add(1);
            global_packet_counters.rx_rsc_bytes.fetch_add(counted_bytes(length));
        }
        global_packet_counters.rx_all.fetch_add(1);
        global_packet_counters.rx_all_bytes.fetch_add(counted_bytes(length));
    }
    const uint32_t csum = ndis::info_u32(nbl, ndis::tcp_ip_checksum_info);
    const bool tcp_failed = csum & 0x01, udp_failed = csum & 0x02, ip_failed = csum & 0x04;
    const bool tcp_ok = csum & 0x08, udp_ok = csum & 0x10, ip_ok = csum & 0x20;
    uint8_t f = coalesced ? 1 : 0;
    if (!coalesced && (ip_failed || ip_ok))
        f |= ip_ok ? 2 : 0;
    else
        f |= 4;
    if (coalesced || tcp_ok || udp_ok)
        f |= 8;
    else if (!(tcp_failed || udp_failed))
        f |= 16;
    return f;
}

// The made-up Ethernet header of a mobile-broadband frame; false without data.
bool mobile_broadband_header(ndis_connection* a, const ndis::net_buffer_list* nbl, cl::ndis_mem_block& rd,
                             bool is_send, uint8_t* header)
{
    std::memset(header, 0, 14);
    std::memcpy(is_send ? header + 6 : header, a->mac, 6);
    uint16_t type;
    if (nbl->nbl_flags & ndis::nbl_flags_is_ipv4)
        type = 0x0800;
    else if (nbl->nbl_flags & ndis::nbl_flags_is_ipv6)
        type = 0x86DD;
    else if (uint16_t frame = uint16_t(ndis::info_u32(nbl, ndis::frame_type)))
        type = frame;
    else {
        cl::mem_span s = rd.next_span(1);
        rd.set_pos(0);
        if (!s.data || !s.length)
            return false;
        type = (s.data[0] >> 4) == 6 ? 0x86DD : 0x0800;
    }
    header[12] = uint8_t(type >> 8);
    header[13] = uint8_t(type);
    return true;
}

uint32_t mdl_count_from(const ndis::mdl* m)
{
    uint32_t n = 0;
    for (; m; m = m->next)
        ++n;
    return n;
}

// The packet of one NET_BUFFER, or null (no port, no header, no memory).
cl::transfer_block* make_packet(ndis_connection* a, ndis::net_buffer_list* nbl, ndis::net_buffer* nb, bool copy,
                                bool is_send, uint32_t base_count, ndis_client*& port)
{
    uint16_t lso_or_rsc = 0, dup_acks = 0;
    const uint8_t offload = is_send ? send_offload_flags(nbl, lso_or_rsc, nb->data_length)
                                    : receive_offload_flags(nbl, lso_or_rsc, dup_acks, nb->data_length);
    cl::ndis_mem_block rd(nb);
    uint8_t header[14];
    const bool mb = a->is_mobile_broadband;
    if (mb) {
        if (!mobile_broadband_header(a, nbl, rd, is_send, header))
            return nullptr;
    } else {
        // The header may lie across two MDLs: gather it.
        uint32_t got = 0;
        while (got < 14 && rd.remaining()) {
            cl::mem_span s = rd.next_span(std::min(14 - got, rd.remaining()));
            if (!s.data || !s.length)
                break;
            std::memcpy(header + got, s.data, s.length);
            got += uint32_t(s.length);
        }
        if (got < 14)
            return nullptr;
    }
    cl::packet_info info;
    uint32_t port_flags = 0;
    port = client_for_packet(a, header, rd, !is_send, a->is_wan && !mb, info, port_flags);
    if (!port)
        return nullptr;
    const uint32_t reader_position = rd.position();
    const uint32_t extra = mb ? 14 : 0;
    cl::transfer_block* b;
    if (!copy) {
        b = cl::transfer_block_new(extra, mdl_count_from(nb->current_mdl) + (mb ? 1 : 0),
                                   uint32_t(record_layout::ts_info_size), 0);
        if (!b) {
            client_release_locked(port);
            port = nullptr;
            return nullptr;
        }
        if (global_counters_on())
            global_packet_counters.zero_copy.fetch_add(1);
        uint32_t used = 0;
        uint64_t total = 0;
        if (mb) {
            b->append(header, 14);
            b->spans()[used++] = {b->own_data(), 14};
            total = 14;
        }
        rd.set_pos(0);
        uint32_t left = nb->data_length;
        while (left && used < b->spans_in_use()) {
            cl::mem_span s = rd.next_span(left);
            if (!s.data || !s.length)
                break;
            b->spans()[used++] = {s.data, s.length};
            left -= uint32_t(s.length);
            total += s.length;
        }
        b->set_span_count(used);
        b->set_length(total);
        b->pkt.received_nbl = nbl;
    } else {
        b = cl::transfer_block_new(nb->data_length + extra, 1, uint32_t(record_layout::ts_info_size), 0);
        if (!b) {
            client_release_locked(port);
            port = nullptr;
            return nullptr;
        }
        if (global_counters_on())
            global_packet_counters.copied.fetch_add(1);
        if (mb)
            b->append(header, 14);
        rd.set_pos(0);
        uint32_t left = nb->data_length;
        while (left) {
            cl::mem_span s = rd.next_span(left);
            if (!s.data || !s.length)
                break;
            b->append(s.data, uint32_t(s.length));
            left -= uint32_t(s.length);
        }
        b->spans()[0] = {b->own_data(), b->fill_length()};
        b->set_span_count(1);
        b->set_length(b->fill_length());
        b->pkt.flags |= tb_copied;
        b->pkt.adapter = a;
        b->pkt.filter_handle = a->filter_handle;
        // The copy gets its own list now, while the source's information
        // is still at hand: the source goes back to the miniport when this
        // indication returns. The bottom layer indicates this same list, and
        // the protocol's return frees it with the packet.
        b->pkt.own_nbl = nbl_store_alloc_nbl(a->pool, b, nbl);
        // The parse must point into the copy, not into NDIS's buffer.
        info = cl::packet_info{};
        b->set_pos(14);
        info.parse(*b, uint16_t(header[12] << 8 | header[13]));
    }
    b->pkt.flags |= uint8_t((is_send ? tb_send : 0) | (a->is_wan ? tb_wan : 0));
    b->pkt.source_nb = nb;
    b->pkt.filter_handle = a->filter_handle;
    b->pkt.adapter = a;
    b->pkt.base_count = base_count;
    // A tag of VLAN 0 carries a priority alone (802.1p): it is kept too, so
    // that the list the driver builds for the packet carries it on.
    const uint32_t vlan = ndis::info_u32(nbl, ndis::ieee_8021q_info);
    const uint32_t id = (vlan >> 4) & 0xFFF, priority = vlan & 7;
    if (id || priority)
        b->pkt.vlan_tag = uint16_t(id | priority << 13 | 0x1000);
    auto* e = new (b->info()) packet_entry_info;
    e->parse = info;
    e->lso_mss_or_rsc_segments = lso_or_rsc;
    e->rsc_dup_acks = is_send ? 0 : dup_acks;
    e->offload_flags = offload;
    e->reader_position = reader_position;
    e->port_flags = port_flags;
    b->set_pos(0);
    if (func_trace_level() > 1)
        nbl_trace(b, nbl, is_send);
    return b;
}

// A NET_BUFFER that no packet was made from goes on alone.
void pass_on_alone(ndis_connection* a, ndis::net_buffer_list* upper, ndis::net_buffer* nb, uint32_t base_count,
                   bool copy, bool is_send, uint32_t flags)
{
    // The child describes the NET_BUFFER's data from where it starts in its
    // current MDL, so that an offset into that MDL carries the same bytes.
    ndis::net_buffer_list* child =
        a->pool.pool_handle ? ndis::allocate_net_buffer_and_net_buffer_list(a->pool.pool_handle, nbl_context_size, 0,
                                                                             nb->current_mdl, nb->current_mdl_offset,
                                                                             nb->data_length)
                            : nullptr;
    {
        nbl_store_locked g;
        nbl_store_history_write({child, upper, 0, 1, 0, 0});
        if (child && !nbl_store_add(child))
            nbl_store_reverse_backlog(child, 1);
    }
    if (!child) {
        // The NET_BUFFER is lost, but its share of the upper list is given
        // back so that the list still completes.
        if (!copy)
            nbl_drop_original(upper, base_count, is_send, a->filter_handle);
        return;
    }
    child->first_net_buffer->checksum_bias = nb->checksum_bias;
    if (is_send)
        ndis::copy_send_net_buffer_list_info(child, upper);
    else
        ndis::copy_receive_net_buffer_list_info(child, upper);
    child->source_handle = a->filter_handle;
    child->nbl_status = ndis::status::success;
    child->nbl_flags = upper->nbl_flags;
    if (!copy) {
        uint8_t payload[8] = {};
        std::memcpy(payload, &base_count, 4);
        nbl_set_markers(child, nbl_marker_clone, payload);
        child->parent_net_buffer_list = upper;
    }
    if (is_send) {
        ndis::f_send_net_buffer_lists(a->filter_handle, child, 0, flags & 3);
    } else if (!copy) {
        ndis::f_indicate_receive_net_buffer_lists(a->filter_handle, child, 0, 1, flags & 0xF03);
    } else {
        ndis::f_indicate_receive_net_buffer_lists(a->filter_handle, child, 0, 1, flags & 0xF03);
        {
            nbl_store_locked g;
            nbl_store_history_write({child, nullptr, nbl_free_copied_clone, 2, 0, 0});
            if (!nbl_store_remove(child, nbl_free_copied_clone))
                nbl_store_reverse_backlog(child, 1);
        }
        ndis::free_net_buffer_list(child);
    }
}

// true: the list made no packet and stays as it came.
bool nbl_to_chain(ndis_connection* a, ndis::net_buffer_list* nbl, uint32_t base_count, bool copy, bool is_send,
                  uint32_t flags)
{
    if (passthru_mode() == 6)
        return true;
    const int32_t fix = filter_fix_bits();
    const bool skip = is_send ? ((fix & 1) && (nbl->flags & send_skip_flag) &&
                                 nbl->net_buffer_list_info[ndis::original_interface_if_index])
                              : ((fix & 2) && (nbl->flags & receive_skip_flag));
    few<made_packet, 4> made;
    few<ndis::net_buffer*, 4> alone;
    uint32_t count = 0;
    for (ndis::net_buffer* nb = nbl->first_net_buffer; nb; nb = nb->next) {
        ++count;
        ndis_client* port = nullptr;
        cl::transfer_block* b = skip ? nullptr : make_packet(a, nbl, nb, copy, is_send, base_count, port);
        if (b)
            made.push_back({b, port});
        else
            alone.push_back(nb);
    }
    if (made.empty())
        return true;
    // Until its packets go on below, this thread alone holds the list (its
    // packets are not in any chain yet and NDIS waits for it): the count is
    // raised without an atomic step, and handing the packets on publishes it.
    if (!copy)
        nbl->child_ref_count.store(nbl->child_ref_count.load(std::memory_order_relaxed) + int32_t(count),
                                   std::memory_order_relaxed);
    alone.for_each([&](ndis::net_buffer* nb) { pass_on_alone(a, nbl, nb, base_count, copy, is_send, flags); });
    const int32_t mode = passthru_mode();
    const bool to_chain = mode == 0 || mode == 3;
    made.for_each([&](made_packet& m) {
        m.block->pkt.base_count = base_count;
        if (is_send)
            (to_chain ? static_cast<cl::old_connection*>(m.port) : a)->send(m.block);
        else
            (to_chain ? static_cast<cl::old_connection*>(m.port) : a)->receive(m.block);
        client_release_locked(m.port);
    });
    return false;
}

}  // namespace

bool nbl_to_chain_send(ndis_connection* adapter, ndis::net_buffer_list* nbl, uint32_t base_count, bool copy,
                       uint32_t send_flags)
{
    if (nbl_to_chain(adapter, nbl, base_count, copy, true, send_flags)) {
        nbl->next = nullptr;
        ndis::f_send_net_buffer_lists(adapter->filter_handle, nbl, 0, send_flags & 3);
    }
    return true;
}

bool nbl_to_chain_receive(ndis_connection* adapter, ndis::net_buffer_list* nbl, uint32_t base_count, bool copy,
                          uint32_t receive_flags)
{
    return nbl_to_chain(adapter, nbl, base_count, copy, false, receive_flags);
}
