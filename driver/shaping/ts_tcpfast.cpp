// ts_tcpfast.cpp: the SYN rewriting layer: the MSS clamp to the line's cell
// fit and the removal of timestamps from SYNs without window scaling.
#include "driver/shaping/ts_tcpfast.h"

#include "common/packet/headers.h"
#include "driver/common/ts_info.h"
#include "driver/control/chain_parts.h"
#include "driver/control/global_settings.h"
#include "driver/control/shared_stat_info.h"
#include "driver/measure/stat_keeper.h"
#include "driver/shaping/tcp_options.h"

ts_tcpfast::ts_tcpfast(chain_parts* chain) : chain(chain) {}

// Testing the SYN bit alone takes SYN-ACKs as well, in either direction. The record must name this
// very packet and a tracked connection, and the header must be readable before byte 13 is looked
// at; otherwise the packet passes unchanged.
bool ts_tcpfast::wants(cl::transfer_block* pkt) const
{
    if (!enabled || !chain || !chain->info || chain->info->ts_state != 2)
        return false;
    const ts_info& info = *ts_info_of(pkt);
    return info.packet == pkt && info.tcp && tcp_header_readable(info) && (info.entry.parse.transport_header[13] & tcp_syn);
}

void ts_tcpfast::send(cl::transfer_block* pkt)
{
    if (wants(pkt))
        rewrite_syn(pkt);
    if (first_link)
        first_link->send(pkt);
    else
        pkt->release();
}

void ts_tcpfast::receive(cl::transfer_block* pkt)
{
    if (wants(pkt))
        rewrite_syn(pkt);
    if (second_link)
        second_link->receive(pkt);
    else
        pkt->release();
}

void ts_tcpfast::connect(cl::message* msg)
{
    if (second_link)
        second_link->connect(msg);
    else if (msg)
        msg->release();
}

void ts_tcpfast::disconnect(cl::message* msg)
{
    if (second_link)
        second_link->disconnect(msg);
    else if (msg)
        msg->release();
}

// Call it only after wants has agreed: the record is read here without testing that it belongs to
// the packet.
void ts_tcpfast::rewrite_syn(cl::transfer_block* pkt)
{
    ts_info& info = *ts_info_of(pkt);
    const cl::packet_info& pi = info.entry.parse;
    if (!pi.tcp_options || !info.tcp)
        return;
    // The MSS is kept for the side that announced it: a sent SYN updates tx.mss, which geometry_of
    // in ts_wlimit.cpp takes as the segment size.
    tcp_dir_state& s = info.received() ? info.tcp->rx : info.tcp->tx;
    const tcp_syn_options o = tcp_syn_options_find(pi.tcp_options, pi.tcp_header_length() - 20);
    const global_settings* g = the_global_settings();
    if (!g)
        return;
    const tcp_header_writer w = tcp_writer_of(info);
    if (g->handle_mss && o.mss) {
        // The option pointer stands at the kind byte, so the value follows after kind and length.
        const uint16_t m = cl::get_be16(o.mss + 2);
        const rwin_expand_context* x = chain->rwin_expand;
        // A mask of all ones clears no bits, so without window expansion no alignment is asked
        // for.
        const uint32_t mask = g->expand_rwin ? mss_align_mask(x) : 0xFFFFFFFF;
        const stat_keeper* keeper = chain->keeper;
        const uint16_t l = tcp_mss_clamp(m, mask, pi.is_ipv6(),
                                         [keeper](uint32_t size) { return stat_keeper_cell_fit(keeper, size); });
        if (l != m) {
            w.put16(o.mss + 2, l);
            s.mss = l;
        }
    }
    // A missing scale option and an announced shift of 0 count the same; the shift is the option's
    // third byte.
    const uint8_t shift = o.wscale ? o.wscale[2] : 0;
    if (g->handle_tsopt && shift == 0 && o.timestamp) {
        // Ten NOPs; a received SYN's checksum is corrected too, whether or
        // not the adapter verified it, so the protocol stack accepts it.
        for (int i = 0; i < 10; i += 2)
            w.put16(o.timestamp + i, 0x0101);
    }
}
