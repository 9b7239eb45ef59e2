// adapter_layer.cpp: the adapter connection as the bottom layer of every
// chain: packets leave towards the miniport or the protocols, connect
// indications mark the ports of a Wi-Fi adapter, and the adapter's MAC
// answers every layer that asks.
#include <algorithm>
#include <cstring>

#include "common/format/tformat.h"
#include "common/timer/passive_timer.h"
#include "driver/control/driver_statics.h"
#include "driver/control/global_settings.h"
#include "driver/ndis/nbl_store.h"
#include "driver/ndis/ndis_connection.h"
#include "driver/common/packet_entry_info.h"
#include "driver/ndis/port_side.h"
#include "driver/control/shared_stat_info.h"
#include "platform/ndis/filter_module.h"

packet_counters global_packet_counters;

bool global_counters_on()
{
    global_settings* g = the_global_settings();
    return g && g->global_counters;
}

namespace {

// NBL flags of the packet's IP version and transport.
void set_nbl_flags(cl::transfer_block* pkt)
{
    const cl::packet_info& p = entry_info(pkt)->parse;
    uint32_t f = 0;
    if (p.kind & cl::packet_info::kind_ipv4)
        f = ndis::nbl_flags_is_ipv4;
    else if (p.kind & cl::packet_info::kind_ipv6)
        f = ndis::nbl_flags_is_ipv6;
    if (p.protocol == cl::ip_proto_tcp)
        f |= ndis::nbl_flags_is_tcp;
    else if (p.protocol == cl::ip_proto_udp)
        f |= ndis::nbl_flags_is_udp;
    pkt->pkt.nbl_flags = f;
}

}  // namespace

void ndis_connection::send(cl::transfer_block* pkt)
{
    if (global_counters_on())
        global_packet_counters.tx_out.fetch_add(1);
    if (filter_state != filter_state_running) {
        cl::trace_msg_sz("send: ignore. Filter not running\n");
        pkt->release();
        return;
    }
    pkt->set_pos(0);
    set_nbl_flags(pkt);
    ndis::net_buffer_list* nbl = nbl_store_alloc_nbl(pool, pkt, nullptr);
    if (!nbl) {
        cl::trace_msg_sz("send: packet == 0\n");
        pkt->release();
        return;
    }
    ndis::f_send_net_buffer_lists(filter_handle, nbl, 0, 0);
}

void ndis_connection::receive(cl::transfer_block* pkt)
{
    if (global_counters_on())
        global_packet_counters.rx_out.fetch_add(1);
    pkt->set_pos(0);
    set_nbl_flags(pkt);
    ndis::net_buffer_list* nbl = nbl_store_alloc_nbl(pool, pkt, nullptr);
    if (!nbl) {
        cl::trace_msg_sz("receive_ind: packet == 0\n");
        pkt->release();
        return;
    }
    ndis::f_indicate_receive_net_buffer_lists(filter_handle, nbl, 0, 1, 0);
}

void ndis_connection::connect(cl::message* msg)
{
    if (!connect_job.load())
        cl::add_timer(slow_timer(), &connect_job, [this] { con_ind_proc(); }, 0, cl::timer_one_shot);
    if (msg)
        msg->release();
}

void ndis_connection::disconnect(cl::message* msg)
{
    if (msg)
        msg->release();
}

const cl::eth_adr* ndis_connection::adapter_info()
{
    static_assert(sizeof(cl::eth_adr) == sizeof mac);
    return reinterpret_cast<const cl::eth_adr*>(mac);
}

void ndis_connection::port_count_add(ndis_connection* adapter, int32_t delta)
{
    if (!adapter)
        return;
    adapter->port_count.fetch_add(delta);
    adapter->had_ports = true;
}

void ndis_connection::port_count_release(ndis_connection* adapter, uint64_t serial)
{
    if (!adapter)
        return;
    // The list holds every adapter from its construction to the start of its
    // destruction, under this lock; the count is touched only while it is there.
    adapter_list_lock();
    if (std::find(adapter_list.begin(), adapter_list.end(), adapter) != adapter_list.end() &&
        adapter->serial == serial)
        port_count_add(adapter, -1);
    adapter_list_unlock();
}

void ndis_connection::con_ind_proc()
{
    cl::cancel_timer(&connect_job, false);
    if (!is_wifi)
        return;
    clients_for_connection(this, [](cl::old_connection*, shared_stat_info* s) {
        if (s)
            s->record->is_wifi = 1;
    });
}

bool ndis_command_hook(const char16_t* text, cl::tracer*)
{
    while (*text == u' ' || *text == u'\t')
        ++text;
    return *text != 0;
}
