// ts_egress.cpp: the egress layer's send and receive paths: the port's packet
// and byte counters, the spacing that the limit set put between sent
// packets, the accounting of counted packets, the "after" dump points and
// the hand-over to the adapter connection.
#include "driver/shaping/ts_egress.h"

#include <algorithm>
#include <cstdio>

#include "common/packet/transfer_block.h"
#include "driver/analyze/ping_answer.h"
#include "driver/analyze/ts_analyze.h"
#include "driver/classify/rules/analysis_access.h"
#include "driver/common/packet_entry_info.h"
#include "driver/common/serializer.h"
#include "driver/common/tcp_con.h"
#include "driver/common/ts_info.h"
#include "driver/control/chain_parts.h"
#include "driver/control/driver_clock.h"
#include "driver/control/global_settings.h"
#include "driver/control/shared_stat_info.h"
#include "driver/measure/stat_keeper.h"
#include "driver/shaping/tcp_options.h"

namespace {

// A record the analysis stamped on this pass names the block it belongs to;
// what an unstamped packet's record holds is an earlier packet's.
bool stamped(cl::transfer_block* pkt, const ts_info& info) { return info.analyzer && info.packet == pkt; }

uint32_t ip_bytes(const ts_info& info) { return info.wire_total & 0x1FFFF; }

uint32_t line_size(const ts_info& info)
{
    const uint32_t line = pkt_wire_size(info);
    return line ? line : ip_bytes(info);
}

}  // namespace

ts_egress::ts_egress(chain_parts* owner, uint32_t number, const egress_links& port_links)
    : chain(owner), port_number(number), links(port_links)
{
}

void ts_egress::class_stats(ts_info& info)
{
    stat_info* status = chain ? chain->info : nullptr;
    if (!(info.flags & tsf_not_accounted)) {
        if (status) {
            if (info.flags & tsf_overtaking) {
                ++status->tx_shape_fast;
            } else {
                ++status->tx_cnt;
                if (info.flags2 & tsf2_data_or_control)
                    ++status->tx_data_cnt;
            }
        }
        const uint64_t stamp = info.byte_stamp;
        if (stamp != 0 && info.ping_kind() == ping_kind_none) {
            const int64_t gap = int64_t(stamp - limit_stamp_end);
            const uint32_t rate = chain && chain->keeper ? chain->keeper->tx_speed() : 0;
            if (gap > 0 && rate != 0 && status) {
                const uint32_t spacing = uint32_t(gap * 1000 / int64_t(rate));
                if (spacing > 1)
                    status->tx_shape_effect_max = std::max({status->tx_shape_effect_max, spacing, 13u});
            }
            limit_stamp_end = stamp + line_size(info);
        }
        if (status)
            status->tx_bytes += ip_bytes(info);
        if (info.analyzer)
            info.analyzer->account_packet(info);
        if (chain && chain->keeper)
            chain->keeper->account_egress(info);
    }
    // The sent segment's record and a test ping's signature take their send
    // time and line size, counted or not: the round-trip sample starts here.
    tcp_packet_leaves(info, line_size(info));
    ping_request_leaves(info, line_size(info));
}

cl::old_connection* ts_egress::find_connection(cl::transfer_block* pkt, uint32_t mac_offset)
{
    const stat_info* status = chain ? chain->info : nullptr;
    if (!status || !status->is_wan_adapter || !links.wan_link)
        return first_link;
    const uint32_t saved = pkt->position();
    pkt->set_pos(mac_offset);
    const uint8_t* mac = cl::read_exact(*pkt, 6);
    cl::old_connection* found = mac ? links.wan_link(mac) : nullptr;
    pkt->set_pos(saved);
    return found;
}

void ts_egress::leave(cl::transfer_block* pkt, bool received)
{
    char prefix[32];
    const global_settings* gs = the_global_settings();
    if (gs && (received ? gs->dump_egress_rx : gs->dump_egress_tx) && links.trace) {
        std::snprintf(prefix, sizeof prefix, "%s %u: ", received ? "RX" : "TX", port_number);
        links.trace(pkt, received, prefix, false);
    }
    // The packet leaves the driver: its connection no longer waits for it
    // (it may be handed on by another thread, and the adapter may complete
    // it long after).
    ts_info_release(pkt);
    // Queued while this thread still holds the serializer: packets queue in
    // the order it ran them.
    const bool pass_on = queue_leaving(pkt, received);
    // The adapter may take long or come back into the driver: other work of
    // the port goes on meanwhile. Its packets queue behind this one; a
    // thread that comes back here from inside the adapter queues its own
    // and returns, and this one hands them on.
    if (chain && chain->serializer)
        cl::serializer_wake_worker(chain->serializer);
    if (!pass_on)
        return;
    hand_on(pkt, received);
    pass_waiting();
}

bool ts_egress::queue_leaving(cl::transfer_block* pkt, bool received)
{
    uintptr_t seen = leaving.load(std::memory_order_relaxed);
    for (;;) {
        if (seen == 0) {
            // Nothing waits and no thread hands on: this one does, starting
            // with its own packet, which never needs the list.
            if (leaving.compare_exchange_weak(seen, passing, std::memory_order_acquire, std::memory_order_relaxed))
                return true;
            continue;
        }
        pkt->leave_next = reinterpret_cast<cl::transfer_block*>(seen & ~passing);
        pkt->leave_received = received;
        if (leaving.compare_exchange_weak(seen, reinterpret_cast<uintptr_t>(pkt) | passing,
                                          std::memory_order_release, std::memory_order_relaxed))
            return false;
    }
}

void ts_egress::pass_waiting()
{
    for (;;) {
        uintptr_t alone = passing;
        if (leaving.compare_exchange_strong(alone, 0, std::memory_order_acq_rel, std::memory_order_acquire))
            return;
        // Everything queued meanwhile, newest first: turned round, it is
        // handed on oldest first. A block's link is read before the block
        // goes on: the adapter may free it at once.
        uintptr_t taken = leaving.exchange(passing, std::memory_order_acquire);
        cl::transfer_block* oldest = nullptr;
        for (cl::transfer_block* b = reinterpret_cast<cl::transfer_block*>(taken & ~passing); b;) {
            cl::transfer_block* newer = b->leave_next;
            b->leave_next = oldest;
            oldest = b;
            b = newer;
        }
        while (oldest) {
            cl::transfer_block* b = oldest;
            oldest = b->leave_next;
            b->leave_next = nullptr;
            hand_on(b, b->leave_received);
        }
    }
}

// The adapter connection is looked up as the packet is handed on: a WAN
// link may go while the packet waits.
void ts_egress::hand_on(cl::transfer_block* pkt, bool received)
{
    cl::old_connection* to = find_connection(pkt, received ? 6 : 0);
    if (!to) {
        // It leaves the driver here, as a packet the adapter connection
        // drops while its filter is not running does: counted as out, so
        // that the packet counters' difference still tells the packets the
        // driver holds.
        if (global_counters_on())
            (received ? global_packet_counters.rx_out : global_packet_counters.tx_out)
                .fetch_add(1, std::memory_order_relaxed);
        if (links.trace) {
            char prefix[32];
            std::snprintf(prefix, sizeof prefix, "conn==0: %s %u: ", received ? "RX" : "TX", port_number);
            links.trace(pkt, received, prefix, true);
        }
        pkt->release();
    } else if (received) {
        to->receive(pkt);
    } else {
        to->send(pkt);
    }
}

void ts_egress::send(cl::transfer_block* pkt)
{
    clock_update(global_driver_clock);
    ts_info& info = *ts_info_of(pkt);
    if (stamped(pkt, info))
        class_stats(info);
    leave(pkt, false);
}

void ts_egress::receive(cl::transfer_block* pkt)
{
    ts_info& info = *ts_info_of(pkt);
    stat_info* status = chain ? chain->info : nullptr;
    const bool own = stamped(pkt, info);
    if (own && !(info.flags & tsf_not_accounted)) {
        if (status) {
            ++status->rx_cnt;
            if (info.flags2 & tsf2_data_or_control)
                ++status->rx_data_cnt;
            status->rx_bytes += ip_bytes(info);
        }
        if (info.analyzer)
            info.analyzer->account_packet(info);
    }
    // A received SYN gets the option scan of receive-window expansion as it
    // leaves for the stack.
    if (own)
        tcp_option_scan_leaving(info);
    leave(pkt, true);
}

// Indications pass to the next layer of the receive side with a reference
// of their own; the one received is released in any case.
void ts_egress::connect(cl::message* msg) { pass_indication(msg, true); }
void ts_egress::disconnect(cl::message* msg) { pass_indication(msg, false); }

void ts_egress::pass_indication(cl::message* msg, bool connecting)
{
    if (second_link) {
        if (msg)
            msg->add_ref();
        if (connecting)
            second_link->connect(msg);
        else
            second_link->disconnect(msg);
    }
    if (msg)
        msg->release();
}
