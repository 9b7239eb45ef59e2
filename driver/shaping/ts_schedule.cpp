// ts_schedule.cpp: the scheduler layer's packet paths: classification of
// sent and received packets, the drop class, the class queues with their
// bounds, the drain by class and port credit, the class markings, the 5 ms
// tick and the life cycle of the class sets with the port.
#include "driver/shaping/ts_schedule.h"

#include <algorithm>
#include <limits>

#include "common/format/tformat.h"
#include "common/ini/cached_ini.h"
#include "common/packet/checksum.h"
#include "common/packet/transfer_block.h"
#include "common/timer/passive_timer.h"
#include "driver/classify/rules/class_set_ini.h"
#include "driver/common/packet_entry_info.h"
#include "driver/common/serializer.h"
#include "driver/common/ts_info.h"
#include "driver/control/chain_parts.h"
#include "driver/control/driver_clock.h"
#include "driver/control/driver_statics.h"
#include "driver/control/global_settings.h"
#include "driver/control/shared_stat_info.h"
#include "driver/measure/stat_keeper.h"

namespace {

// Largest cost the 32-bit credit arithmetic can take in one step; larger quotients are cut to it.
constexpr int64_t cost_max = 2147483647;

// A packet the analysis did not stamp on this pass (passthru 3 runs packets
// through the chain unanalysed) has no record of its own to classify by.
bool stamped(cl::transfer_block* pkt, const ts_info& info) { return info.analyzer && info.packet == pkt; }

// Without global settings this answers false, and then a negative port credit does not hold
// packets back.
bool tx_shape_on()
{
    const global_settings* gs = the_global_settings();
    return gs && gs->tx_shape;
}

void count(std::atomic<uint64_t>& counter)
{
    if (global_counters_on())
        counter.fetch_add(1, std::memory_order_relaxed);
}

// Bytes the packet takes on the line: the estimator's line size once the
// analysis filled it in, else the IP bytes of all its segments.
uint32_t line_size(const ts_info& info)
{
    // Both queue bounds and line charges use this figure, so what is added when a packet is queued
    // must come off unchanged when it leaves.
    const uint32_t line = pkt_wire_size(info);
    return line ? line : info.wire_total & 0x1FFFF;
}

uint32_t ip_length(const ts_info& info) { return info.entry.parse.ip_length; }

// Byte 13 of the TCP header holds the flags and 0x04 is RST. The header pointer and the parse
// error are tested first, so the byte is read only from a header that was parsed.
bool is_tcp_reset(const ts_info& info)
{
    const cl::packet_info& h = info.entry.parse;
    return (h.kind & cl::packet_info::kind_tcp) && h.transport_header && h.error() == 0 &&
           (h.transport_header[13] & 0x04);
}

// Microseconds of credit a packet of n bytes costs at the rate (bytes/s);
// a class without a rate never gets here (it is blocked).
int32_t credit_cost(uint32_t bytes, int32_t rate)
{
    if (rate <= 0)
        return int32_t(cost_max);
    // The product is formed in 64 bits: 1500 bytes at 125000 bytes/s cost 1500 · 1000000 / 125000
    // = 12000 µs.
    return int32_t(std::min<int64_t>(int64_t(uint64_t(bytes) * 1000000u / uint32_t(rate)), cost_max));
}

int32_t clamp32(int64_t v, int64_t lo, int64_t hi) { return int32_t(std::clamp(v, lo, hi)); }

void tick_job(void* data, uintptr_t) { static_cast<ts_schedule*>(data)->tick(); }

// Carries on a drain that gave up the serializer with work left. It posts itself again for as long
// as drain() returns true, and ends quietly once the layer is stopping.
void continue_job(void* data, uintptr_t)
{
    auto* layer = static_cast<ts_schedule*>(data);
    if (layer->stopping || !layer->chain || !layer->chain->serializer)
        return;
    clock_update(global_driver_clock);
    if (layer->drain())
        cl::serializer_post_schedule(layer->chain->serializer, cl::serializer_mode::queue_and_wake, continue_job,
                                     layer, 0);
}

}  // namespace

// A negative percentage leaves the configured speed alone. Otherwise the speed follows the port:
// 25 percent of 1000000 bytes/s gives 250000. The drain calls this before it tests a class for a
// zero speed, so a port rate of 0 blocks percentage classes.
void class_rate_update(traffic_class& cls, uint32_t port_rate)
{
    if (cls.speed_percent >= 0)
        cls.speed = int32_t(std::min<int64_t>(int64_t(cls.speed_percent) * port_rate / 100, speed_unlimited));
}

// Priority of a class whose credit is spent. A given fallback wins and an unlimited class keeps
// its own priority; otherwise a positive priority falls to 0, and one of 0 or below falls to
// prio_ninf.
int32_t class_fallback_prio(const traffic_class& cls)
{
    if (cls.fallback_prio != fallback_not_given)
        return cls.fallback_prio;
    if (cls.speed == speed_unlimited)
        return cls.prio;
    return cls.prio > 0 ? 0 : prio_ninf;
}

void class_mark_packet(const traffic_class& cls, cl::transfer_block* pkt, ts_info& info)
{
    const cl::packet_info& h = info.entry.parse;
    if (h.ip_header && h.is_ipv4() && (cls.dscp >= 0 || cls.tos >= 0)) {
        uint8_t* ip = h.ip_header;
        // Stays -1 when neither setting is in range, and the header is then left untouched. DSCP
        // goes before TOS and keeps the two low (ECN) bits: DSCP 46 on a byte of 0x01 gives 46 <<
        // 2 | 1 = 0xB9.
        int32_t value = -1;
        if (cls.dscp >= 0 && cls.dscp <= 63)
            value = cls.dscp << 2 | (ip[1] & 0x03);
        else if (cls.tos >= 0 && cls.tos <= 255)
            value = cls.tos;
        if (value >= 0) {
            // Both offload bits: the adapter computes the header checksum.
            if ((info.entry.offload_flags & (offload_ip_good | offload_ip_unchecked)) ==
                (offload_ip_good | offload_ip_unchecked))
                ip[1] = uint8_t(value);
            else
                cl::csum_replace_byte(ip + 1, uint8_t(value), ip + 10);
        }
    }
    // Priority sits in bits 13 to 15 and the id in bits 0 to 11; a part that is not configured
    // keeps the packet's value. From an empty tag, priority 5 and id 100 give 0xA064, and with bit
    // 12 set 0xB064.
    if (cls.vlan_prio >= 0 || cls.vlan_id >= 0) {
        uint16_t tag = pkt->pkt.vlan_tag;
        if (cls.vlan_prio >= 0)
            tag = uint16_t((tag & 0x1FFF) | (cls.vlan_prio & 7) << 13);
        if (cls.vlan_id >= 0)
            tag = uint16_t((tag & ~0x0FFF) | (cls.vlan_id & 0x0FFF));
        pkt->pkt.vlan_tag = uint16_t(tag | 0x1000);
    }
}

uint32_t scale_count_ppm(uint32_t value, uint32_t factor)
{
    // A factor of exactly one has to leave here, because the last line would turn an unchanged
    // result into value - 1.
    if (factor == 1000000)
        return value;
    if (value <= 1)
        return 0;
    const uint32_t scaled = uint32_t(uint64_t(value) * factor / 1000000u);
    return scaled == value ? value - 1 : scaled;
}

ts_schedule::ts_schedule(chain_parts* owner) : chain(owner)
{
    const limit_set_port port{owner ? owner->info : nullptr, owner ? owner->analyze : nullptr, nullptr};
    limit_set_create(lim_set, port, 1, "limit", u"limit_classes", u"limit_filters");
    limit_set_create(reg_set, port, 0, "regular", u"classes", u"filters");
    // The credit clocks start at the present time, so the first drain grants credit only for the
    // time since construction. The port itself starts with full credit.
    clock_update(global_driver_clock);
    port_credit_time = class_credit_time = uint32_t(global_driver_clock.microseconds.load());
    const stat_keeper* keeper = owner ? owner->keeper : nullptr;
    port_credit = port_credit_max = keeper ? int32_t(keeper->port_credit_max) : 15000;
}

ts_schedule::~ts_schedule()
{
    // The timer is stopped first so that it posts no further jobs; then the posted jobs, which
    // hold a bare pointer to this layer, are withdrawn, and only then do the queues go.
    shutdown();
    if (chain && chain->serializer) {
        cl::serializer_cancel_posted(chain->serializer, cl::serializer_queue_id::schedule,
                                     cl::serializer_kind::schedule, tick_job, this, 0);
        cl::serializer_cancel_posted(chain->serializer, cl::serializer_queue_id::schedule,
                                     cl::serializer_kind::schedule, continue_job, this, 0);
    }
    limit_set_destroy_queues(lim_set);
    limit_set_destroy_queues(reg_set);
}

void ts_schedule::shutdown()
{
    // Set before the cancel, so that a timer callback or job that still gets to run sees it and
    // does nothing.
    stopping = true;
    cl::cancel_timer(&tick_timer, true);
}

// Takes over the packet: it goes to the layer below or, without one, is released.
void ts_schedule::pass_down(cl::transfer_block* pkt)
{
    if (first_link)
        first_link->send(pkt);
    else
        pkt->release();
}

uint32_t ts_schedule::queue_limit() const
{
    return chain && chain->keeper ? chain->keeper->queue_limit : 0x7FFFFFFF;
}

// Takes ownership of the packet and ends in one of four ways: dropped by class, passed on at once,
// dropped for lack of room, or queued. A sent packet enters the limit set first; it reaches the
// regular set either directly from here or later, when drain() takes it out of its limit class.
void ts_schedule::enqueue(limit_set& set, cl::transfer_block* pkt, ts_info& info)
{
    traffic_class* cls = limit_set_classify(set, info);
    const uint32_t length = ip_length(info), wire = line_size(info);
    if (cls->is_drop) {
        cls->bytes_queued_total += length;
        ++cls->packets_queued_total;
        count(global_packet_counters.tx_drop_queue);
        pkt->release();
        return;
    }
    // The stamp is the packet's position in the stream of line bytes through the limit set: after
    // a first packet of 1500 bytes stamped 0, the next gets 1500. Packets of the drop class do not
    // advance it.
    if (set.is_limit) {
        info.byte_stamp = limit_byte_clock;
        limit_byte_clock += wire;
    }
    const bool shaping = chain && chain->info && chain->info->ts_state == 2;
    if (!shaping || (info.flags & tsf_not_accounted)) {
        // Classified and counted only: the class sent it at once. Without
        // shaping the regular set still classifies it, so that its drop
        // class drops and its classes count.
        cls->bytes_queued_total += length;
        ++cls->packets_queued_total;
        cls->bytes_sent += length;
        ++cls->packets_sent;
        if (set.is_limit)
            enqueue(reg_set, pkt, info);
        else
            pass_down(pkt);
        return;
    }
    // Pings and TCP resets may exceed their class's bound, but not the bounds of the whole port.
    const bool exempt = pkt->pkt.ping_kind != 0 || is_tcp_reset(info);
    // Both sets share the port's byte bound. A negative total counts as 0, since its conversion to
    // unsigned would otherwise make the port look full.
    const uint64_t port_bytes = uint64_t(uint32_t(std::max(lim_set.queued_bytes, 0))) +
                                uint32_t(std::max(reg_set.queued_bytes, 0)) + wire;
    const bool full = queued_packets >= max_port_queue_packets || port_bytes > max_port_queue_bytes;
    if (full || (!exempt && uint64_t(cls->bytes_in_queue) + wire > queue_limit())) {
        ++set.overflow_packets;
        set.overflow_bytes += length;
        count(global_packet_counters.tx_max_queue);
        pkt->release();
        return;
    }
    // These additions are undone in separate places: for the regular set, select() lowers the
    // set's bytes while drain() lowers the class's bytes and the packet count. A change here needs
    // its counterpart there.
    set.queued_bytes += int32_t(wire);
    cls->bytes_queued_total += length;
    ++cls->packets_queued_total;
    cls->enqueue(&info);
    cls->bytes_in_queue += wire;
    ++queued_packets;
    if (set.is_limit)
        return;
    if (chain && chain->keeper)
        chain->keeper->queued_bytes = uint32_t(std::max(reg_set.queued_bytes, 0));
    // Marking is left to the regular class and to packets it queues; those sent at once returned
    // above with their header as it was.
    class_mark_packet(*cls, pkt, info);
}

// State 0, packets without a stamp and the talk records bypass the scheduler. In state 2 packets
// are queued; in other non-zero states enqueue() only classifies, counts and passes them on.
void ts_schedule::send(cl::transfer_block* pkt)
{
    ts_info& info = *ts_info_of(pkt);
    const int32_t state = chain && chain->info ? chain->info->ts_state : 0;
    if (state == 0 || !stamped(pkt, info) || (info.flags & tsf_net_talk)) {
        pass_down(pkt);
        return;
    }
    enqueue(lim_set, pkt, info);
    // Only the serializer's owner may drain. Otherwise the packet stays queued until a later
    // drain, for instance from the tick armed below.
    if (state == 2 && (!chain->serializer || cl::serializer_enter_if_owner(chain->serializer)))
        drain();
    // The tick runs while packets wait, and only then: an idle port wakes
    // no timer.
    if (queued_packets != 0 && !tick_timer.load())
        arm_tick();
}

// Received packets are never queued or shaped here; classification serves only to find the drop
// class. The limit set is asked first, and the regular set only if that did not drop the packet.
void ts_schedule::receive(cl::transfer_block* pkt)
{
    ts_info& info = *ts_info_of(pkt);
    const int32_t state = chain && chain->info ? chain->info->ts_state : 0;
    if (state != 0 && stamped(pkt, info) && !(info.flags & tsf_net_talk)) {
        traffic_class* cls = limit_set_classify(lim_set, info);
        if (!cls->is_drop)
            cls = limit_set_classify(reg_set, info);
        if (cls->is_drop) {
            cls->bytes_sent += ip_length(info);
            ++cls->packets_sent;
            count(global_packet_counters.rx_drop_queue);
            pkt->release();
            return;
        }
    }
    if (second_link)
        second_link->receive(pkt);
    else
        pkt->release();
}

void ts_schedule::recount()
{
    uint32_t n = 0;
    for (const limit_set* set : {&lim_set, &reg_set})
        for (const traffic_class* cls : set->classes)
            n += cls->packets_in_queue;
    queued_packets = n;
}

// Chooses the class to send from and charges it for its head packet, but leaves the packet queued:
// the caller must dequeue it next. The highest current priority wins, and equal priorities go to
// the lower sequence number. With heads at priority 5 seq 20, priority 5 seq 18 and priority 0 seq
// 3, the second is chosen.
bool ts_schedule::select(traffic_class*& chosen, uint64_t now)
{
    chosen = nullptr;
    uint64_t smallest = std::numeric_limits<uint64_t>::max();
    for (size_t i = 0; i < active.size();) {
        traffic_class* cls = active[i];
        const ts_info* head = cls->queue_head;
        // A class whose new head has not waited out its delay leaves the list for the rest of this
        // drain. The index stays put because the next entry moves into its place.
        if (!head || int64_t(now - head->time_us) < int64_t(cls->delay)) {
            active.erase(active.begin() + ptrdiff_t(i));
            continue;
        }
        smallest = std::min(smallest, head->seq);
        if (!chosen || cls->current_prio > chosen->current_prio ||
            (cls->current_prio == chosen->current_prio && head->seq < chosen->queue_head->seq))
            chosen = cls;
        ++i;
    }
    if (!chosen)
        return false;
    ts_info& head = *chosen->queue_head;
    // Marks a ping that leaves ahead of an older ready packet thanks to a positive priority, such
    // as seq 12 while seq 9 still waits. The flag is cleared otherwise, so no earlier value
    // survives.
    if (chosen->prio > 0 && head.seq > smallest && head.ping_kind() != ping_kind_none)
        head.flags |= tsf_overtaking;
    else
        head.flags &= uint8_t(~tsf_overtaking);
    const uint32_t wire = line_size(head);
    chosen->credit = clamp32(int64_t(chosen->credit) - credit_cost(wire, chosen->speed), INT32_MIN, INT32_MAX);
    chosen->bytes_sent += ip_length(head);
    ++chosen->packets_sent;
    chosen->slot_bytes += wire;
    reg_set.queued_bytes -= int32_t(wire);
    return true;
}

// Moves packets from the limit classes to the regular ones, then sends from those while the port
// has credit. True means the serializer was lost with work possibly left, so the caller should
// post a continuation; false means there is nothing more to do now, or the port must first earn
// credit.
bool ts_schedule::drain()
{
    const uint64_t now64 = global_driver_clock.microseconds.load(std::memory_order_relaxed);
    const uint32_t now = uint32_t(now64);
    stat_keeper* keeper = chain ? chain->keeper : nullptr;
    const bool tx_shape = tx_shape_on();
    auto owner = [this] { return !chain || !chain->serializer || cl::serializer_enter_if_owner(chain->serializer); };
    class_credit_max = keeper ? int32_t(std::min<uint32_t>(keeper->class_credit_max, INT32_MAX)) : 1000000;
    // The unsigned 32-bit difference stays right when the microsecond clock wraps, about every 71
    // minutes. The cap limits what a long pause can grant.
    class_elapsed = std::min<uint32_t>(now - class_credit_time, 0x3FFFFFFF);
    class_credit_time = now;
    active.clear();
    recount();
    // Credit is time: a class earns 1 per microsecond and pays what its packet takes at its rate.
    // At 125000 bytes/s a 1500 byte packet costs 12000, earned back in 12 ms.
    auto add_credit = [this](traffic_class& cls) {
        cls.credit = clamp32(int64_t(cls.credit) + class_elapsed, class_credit_min, class_credit_max);
    };

    // Limit pass: classes with credit left, the oldest packet first.
    for (traffic_class* cls : lim_set.classes) {
        // Granted before the class can be skipped: class_credit_time has already moved on, so an
        // idle class would otherwise lose this interval.
        add_credit(*cls);
        if (!cls->queue_head || cls->credit < 0)
            continue;
        class_rate_update(*cls, port_rate);
        // A class whose rate is 0 is blocked: nothing of it leaves.
        if (cls->speed > 0)
            active.push_back(cls);
    }
    while (!active.empty()) {
        size_t at = 0;
        for (size_t i = 1; i < active.size(); ++i)
            if (active[i]->queue_head->seq < active[at]->queue_head->seq)
                at = i;
        traffic_class* cls = active[at];
        ts_info* p = cls->dequeue();
        p->flags &= uint8_t(~tsf_overtaking);
        const uint32_t length = ip_length(*p), wire = line_size(*p);
        // The last packet may overdraw: a credit of 5000 less a cost of 12000 leaves -7000, and
        // the class pauses until 7 ms have restored it to 0. This pass charges IP bytes, whereas
        // select() charges line bytes.
        cls->credit = clamp32(int64_t(cls->credit) - credit_cost(length, cls->speed), INT32_MIN, INT32_MAX);
        cls->bytes_sent += length;
        ++cls->packets_sent;
        cls->slot_bytes += wire;
        // Taken off the limit set before the packet enters the regular one, or the port bounds in
        // enqueue() would count it twice.
        lim_set.queued_bytes -= int32_t(wire);
        cls->bytes_in_queue -= wire;
        --queued_packets;
        if (!cls->queue_head || cls->credit < 0)
            active.erase(active.begin() + ptrdiff_t(at));
        enqueue(reg_set, p->packet, *p);
        // Another executor may run this layer from here on: nothing of it is
        // touched again (the next drain starts its list afresh).
        if (!owner())
            return true;
    }

    // Regular pass: classes whose head packet has waited its delay.
    for (traffic_class* cls : reg_set.classes) {
        add_credit(*cls);
        // The age is compared as signed: a head stamped later than the clock value has a negative
        // age and waits, where an unsigned comparison would make it look extremely old.
        if (!cls->queue_head || int64_t(now64 - cls->queue_head->time_us) < int64_t(cls->delay))
            continue;
        class_rate_update(*cls, port_rate);
        if (cls->speed <= 0)
            continue;
        // Overdrawn regular classes are not stopped as limit classes are; they compete at their
        // fallback priority and may still use spare port capacity.
        cls->current_prio = cls->credit < 0 && tx_shape ? class_fallback_prio(*cls) : cls->prio;
        active.push_back(cls);
    }
    const int32_t elapsed = std::clamp<int32_t>(int32_t(now - port_credit_time), 0, 0x3FFFFFFF);
    int64_t credit = int64_t(port_credit) + elapsed;
    // Unused time is not saved beyond the maximum: with 15000 as the limit, 10000 plus 8000
    // elapsed keeps 15000 and reports 3000 as overflow. At the other end, debt below
    // port_credit_min is forgiven.
    if (credit > port_credit_max) {
        if (keeper)
            keeper->credit_overflow += uint32_t(credit - port_credit_max);
        credit = port_credit_max;
    } else if (credit < port_credit_min) {
        credit = port_credit_min;
    }
    port_credit = int32_t(credit);
    port_credit_time = now;
    // A port in debt sends nothing from the regular set. False is returned because an immediate
    // continuation would find the same debt; the tick tries again later.
    if (port_credit < 0 && tx_shape) {
        active.clear();
        return false;
    }
    while (!active.empty()) {
        traffic_class* cls = nullptr;
        if (!select(cls, now64))
            break;
        ts_info* p = cls->dequeue();
        const uint32_t wire = line_size(*p);
        cls->bytes_in_queue -= wire;
        --queued_packets;
        if (port_rate)
            port_credit = clamp32(int64_t(port_credit) - int64_t(uint64_t(wire) * 1000000u / port_rate), INT32_MIN,
                                  INT32_MAX);
        if (keeper)
            keeper->queued_bytes = uint32_t(std::max(reg_set.queued_bytes, 0));
        // Settled before the packet is passed down, since afterwards another executor may own the
        // layer. The packet that takes the port into debt still goes out, but is the last of this
        // drain.
        bool go_on = !(port_credit < 0 && tx_shape);
        if (go_on) {
            if (!cls->queue_head)
                std::erase(active, cls);
            else
                cls->current_prio = cls->credit < 0 && tx_shape ? class_fallback_prio(*cls) : cls->prio;
        }
        pass_down(p->packet);
        // Ownership lost: a continuation is asked for only if the port still had credit.
        if (!owner())
            return go_on;
        if (!go_on)
            break;
    }
    active.clear();
    return false;
}

void ts_schedule::tick()
{
    if (stopping)
        return;
    clock_update(global_driver_clock);
    // The keeper measures how late this timer runs and takes the lateness
    // off the port credit.
    if (chain && chain->keeper)
        stat_keeper_timer_stats(*chain->keeper, uint32_t(global_driver_clock.microseconds.load(std::memory_order_relaxed)));
    // A lost serializer leads to a posted continuation. Otherwise, an empty layer cancels its own
    // timer, and the next send() that leaves packets waiting arms it again.
    if (drain() && chain && chain->serializer)
        cl::serializer_post_schedule(chain->serializer, cl::serializer_mode::queue_and_wake, continue_job, this, 0);
    else if (queued_packets == 0)
        cl::cancel_timer(&tick_timer, false);
}

void ts_schedule::arm_tick()
{
    cl::passive_timer* timer = fast_timer();
    if (!chain || !chain->serializer || !timer || stopping)
        return;
    // The gap since the tick last ran is the port's idle time, not the
    // timer's lateness: the statistics start again from its first run.
    if (chain->keeper)
        chain->keeper->timer_started = false;
    // The timer callback does not drain by itself; it posts tick_job so that the work runs under
    // the serializer. Once the port is disconnected it cancels itself.
    cl::add_timer(timer, &tick_timer, [this] {
        if (!connected) {
            cl::cancel_timer(&tick_timer, false);
            return;
        }
        if (stopping)
            return;
        cl::serializer_post_schedule(chain->serializer, cl::serializer_mode::run_if_idle, tick_job, this, 0);
    }, 5, 0, true);
}

void ts_schedule::set_rate(uint32_t credit_debt, uint32_t rate, uint32_t credit_cap)
{
    // The debt is taken off at once, but credit above a lowered maximum is cut only by the next
    // drain.
    port_credit = clamp32(int64_t(port_credit) - credit_debt, INT32_MIN, INT32_MAX);
    port_credit_max = int32_t(std::min<uint32_t>(credit_cap, INT32_MAX));
    // With shaping off the huge rate makes the port charge vanish: 1500 bytes cost 1500 · 1000000
    // / 2147483647, which truncates to 0.
    port_rate = tx_shape_on() ? rate : 0x7FFFFFFF;
}

// Rebuilds the histogram from the line bytes each regular class sent since the last call. Existing
// priorities stay, with amount 0 if nothing was sent. With add false the bytes are discarded, but
// the counters still start afresh.
void ts_schedule::collect_class_prios(prio_histogram& hist, bool add)
{
    for (auto& entry : hist)
        entry.second = 0;
    for (traffic_class* cls : reg_set.classes) {
        if (cls == &reg_set.drop || cls->slot_bytes == 0)
            continue;
        if (add) {
            const int32_t prio = std::min(cls->prio, cls->fallback_prio);
            // Finds the first entry not above the priority, so an insertion keeps the descending
            // order: 3 goes between 5 and 0.
            auto at = std::find_if(hist.begin(), hist.end(), [prio](const auto& e) { return e.first <= prio; });
            if (at == hist.end() || at->first != prio)
                at = hist.insert(at, {prio, 0});
            at->second = int32_t(std::min<int64_t>(int64_t(at->second) + cls->slot_bytes, INT32_MAX));
        }
        cls->slot_bytes = 0;
    }
}

void ts_schedule::connect(cl::message* msg)
{
    connected = true;
    if (cl::cached_ini* ini = settings_ini())
        cl::trace_format(&cl::msg_tracer, "reading scheduler settings from '%?'\n", ini->file_name);
    limit_set_clear_class_queues(lim_set);
    limit_set_clear_class_queues(reg_set);
    // Brought to zero together with the class queues, before the layers above learn of the
    // connection and can send.
    queued_packets = 0;
    if (second_link)
        second_link->connect(msg);
    else if (msg)
        msg->release();
}

void ts_schedule::disconnect(cl::message* msg)
{
    // Cleared first, so that a timer callback arriving from here on cancels the tick instead of
    // posting a job.
    connected = false;
    active.clear();
    // The queues are emptied and their totals reset before the message goes up. The message itself
    // is handed to the next layer or released here.
    limit_set_flush_queues(lim_set);
    limit_set_flush_queues(reg_set);
    queued_packets = 0;
    if (chain && chain->keeper)
        chain->keeper->queued_bytes = 0;
    if (cl::cached_ini* ini = settings_ini())
        ini->schedule_refresh();
    if (cl::cached_ini* ini = user_ini())
        ini->schedule_refresh();
    if (second_link)
        second_link->disconnect(msg);
    else if (msg)
        msg->release();
    limit_byte_clock = 0;
}

// Type 2 rebuilds the filter lists of both sets; type 6 rereads the classes, syncing the sections
// first and clearing old filters before each load. Handled types are still forwarded to the base
// class.
void ts_schedule::notify(uint64_t type, uint64_t value)
{
    if (type == 2) {
        limit_set_build_filter_lists(lim_set);
        limit_set_build_filter_lists(reg_set);
    } else if (type == 6) {
        schedule_ini_sync_sections();
        for (limit_set* set : {&lim_set, &reg_set}) {
            limit_set_clear_filters(*set);
            limit_set_load(*set);
        }
    }
    cl::old_connection::notify(type, value);
}
