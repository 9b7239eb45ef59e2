// ts_net_talker.cpp: the LAN peer exchange layer: recognising records among
// the port's UDP datagrams, filling and sending this machine's record, the
// jobs that send it and sweep dead peers, and "talkstat".
#include "driver/shaping/ts_net_talker.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <iterator>

#include "common/digest/crc32.h"
#include "common/format/tformat.h"
#include "common/packet/checksum.h"
#include "common/packet/headers.h"
#include "common/timer/passive_timer.h"
#include "common/trace/default_traces.h"
#include "driver/analyze/ts_analyze.h"
#include "driver/common/serializer.h"
#include "driver/common/ts_info.h"
#include "driver/control/chain_parts.h"
#include "driver/control/command_text.h"
#include "driver/control/driver_clock.h"
#include "driver/control/driver_statics.h"
#include "driver/control/global_settings.h"
#include "driver/control/shared_stat_info.h"
#include "driver/control/version_text.h"
#include "driver/measure/keeper_history.h"
#include "driver/measure/pinger.h"
#include "driver/measure/stat_keeper.h"

namespace {

// One sequence serves every talker in the process: fill_record adds one each time it fills a
// record, so the first record carries 1 and two ports never carry the same number until the count
// wraps.
std::atomic<uint32_t> record_sequence{0};
// Zero stands for "not seeded": driver_random_next then takes its seed from the instance id.
std::atomic<uint32_t> random_state{0};

uint32_t host_order(const cl::ip_adr& a)
{
    return uint32_t(a.b[0]) << 24 | uint32_t(a.b[1]) << 16 | uint32_t(a.b[2]) << 8 | a.b[3];
}

// Reads the clock as it was last updated and does not refresh it; the send job calls clock_update
// first for that reason.
uint64_t now_us()
{
    return global_driver_clock.microseconds.load();
}

const global_settings* settings()
{
    return the_global_settings();
}

uint16_t talk_port()
{
    const global_settings* g = settings();
    return g && g->net_talk_port ? g->net_talk_port : 889;
}

const char* const talk_help = "\ntalkstat  list all net_talk clients with stats\n";

// A slot's first ten fields, in their order, as the record carries them.
void write_summary(uint8_t* at, const slot_summary& s)
{
    // This order is the record's layout, 4 bytes a field and 40 a slot. read_summary and field()
    // list the same order, and the three must change together.
    const uint32_t v[10] = {s.sampled_tx, s.sampled_ack, s.sampled_tx_data, s.line_tx, s.line_tx_tracked,
                            s.line_tx_data, s.line_rx, s.line_rx_tcp, s.ip_tx, s.ip_rx};
    for (uint32_t f = 0; f < 10; ++f)
        write_le32(at + 4 * f, v[f]);
}

slot_summary read_summary(const uint8_t* at)
{
    slot_summary s;
    uint32_t* const v[10] = {&s.sampled_tx, &s.sampled_ack, &s.sampled_tx_data, &s.line_tx, &s.line_tx_tracked,
                             &s.line_tx_data, &s.line_rx, &s.line_rx_tcp, &s.ip_tx, &s.ip_rx};
    for (uint32_t f = 0; f < 10; ++f)
        *v[f] = read_le32(at + 4 * f);
    return s;
}

// The index is the field's place in the record, so first_rate_field splits the sampled fields (0
// to 2) from the rates (3 to 9).
uint32_t* field(slot_summary& s, uint32_t f)
{
    uint32_t* const v[10] = {&s.sampled_tx, &s.sampled_ack, &s.sampled_tx_data, &s.line_tx, &s.line_tx_tracked,
                             &s.line_tx_data, &s.line_rx, &s.line_rx_tcp, &s.ip_tx, &s.ip_rx};
    return v[f];
}

// A power of two: the resampling divides by shifting with slot_shift and takes remainders with
// slot_us - 1, which also holds for negative offsets.
constexpr uint32_t slot_us = 1u << slot_shift;
// Fields line_tx to ip_rx are rates of a slot: the newest, still filling,
// slot of a peer is scaled up to a whole one. The sampled fields are not.
constexpr uint32_t first_rate_field = 3;

// One client's 32 slots onto this machine's grid (its record's window moved
// by the clocks' difference and half the delay to it); what falls before
// the window is carry, what falls after it is late.
void resample_peer(const talk_client& c, keeper_history& h)
{
    const uint8_t* r = c.body;
    const uint32_t window_start = read_le32(r + talk_off::window_start);
    // The start of the peer's window in this machine's time: the arrival, less half the delay,
    // less the window's age at sending. With window start 1000, clock 5000, arrival 20000 and
    // delay 400 it is 20000 - 200 - 4000 = 15800. All of it is 32-bit arithmetic that may wrap.
    const uint32_t t = window_start - read_le32(r + talk_off::clock) + uint32_t(c.arrival_us) - c.delay_us / 2;
    // How far the peer's last slot had been filled when the record was made; a value below slot_us
    // means that it is still filling.
    const uint32_t g = read_le32(r + talk_off::latest_time) - window_start - 31 * slot_us;
    uint32_t carry = read_le32(r + talk_off::unacked_carry), late = 0;
    slot_summary previous{};
    for (uint32_t j = 0; j < slot_ring; ++j) {
        slot_summary v = read_summary(r + talk_off::slots + 40 * j);
        // The slot as received is kept apart from the scaled copy, because the filling slot is
        // estimated from its predecessor's unscaled values.
        const slot_summary raw = v;
        // The difference is taken modulo 2^32 and then read as signed, so a clock that wraps
        // between the two windows does no harm.
        const int32_t off = int32_t(t + j * slot_us - h.window_start);
        // The slot ends before this window begins. Only what it left unacknowledged still matters,
        // and that goes into the carry; if more was acknowledged than sent, the unsigned
        // difference wraps and lowers the sum.
        if (off < -int32_t(slot_us)) {
            carry += v.sampled_tx - v.sampled_ack;
            previous = raw;
            continue;
        }
        // One more than the local slot in which the peer's slot starts. An offset of 1.25 slots
        // gives d = 2: the first three quarters belong to local slot 1, the last quarter to slot
        // 2. At d = 0 the first part lies before the window, at d = slot_ring the rest lies after
        // it.
        const uint32_t d = uint32_t((int64_t(off) + slot_us) >> slot_shift);
        if (d > slot_ring) {
            late += v.sampled_ack - v.sampled_tx;
            previous = raw;
            continue;
        }
        const uint32_t f = uint32_t(off) & (slot_us - 1), w = slot_us - f;
        const bool filling = j == slot_ring - 1 && g < slot_us;
        if (filling)
            for (uint32_t k = first_rate_field; k < 10; ++k) {
                uint64_t x = *field(v, k);
                // A slot filled to half or less says little by itself, so the rate is averaged
                // with the slot before: with 1000 there and 100 in a quarter slot, 1100 / 1.25 =
                // 880. A fuller one is scaled alone: 300 in three quarters gives 400. An empty
                // slot (g = 0) always takes the first branch, as w is at least 1.
                if (g <= slot_us / 2 && (g < w || d != slot_ring))
                    x = (uint64_t(*field(previous, k)) + x) * slot_us / (g + slot_us);
                else if (g != 0)
                    x = x * slot_us / g;
                *field(v, k) = uint32_t(std::min<uint64_t>(x, UINT32_MAX));
            }
        slot_summary first{}, rest{};
        for (uint32_t k = 0; k < 10; ++k) {
            const uint32_t x = *field(v, k);
            const uint32_t a = uint32_t(uint64_t(x) * w >> slot_shift);
            // The rest is found by subtraction, not by a second product, so that rounding loses
            // nothing: 1000 with three quarters in the first slot splits into 750 and 250.
            uint64_t b = x - a;
            // No later peer slot follows to fill up the local slot that gets this rest. When the
            // rest covers more than half of that slot, its rates are scaled to a whole one: 750
            // over three quarters becomes 1000.
            if (filling && k >= first_rate_field && d < slot_ring && f > slot_us / 2)
                b = b * slot_us / f;
            *field(first, k) = a;
            *field(rest, k) = uint32_t(std::min<uint64_t>(b, UINT32_MAX));
        }
        if (d == 0)
            carry += first.sampled_tx - first.sampled_ack;
        else
            for (uint32_t k = 0; k < 10; ++k)
                *field(h.lan_slots[(h.first_slot + d - 1) & (slot_ring - 1)], k) += *field(first, k);
        if (d == slot_ring)
            late += rest.sampled_ack - rest.sampled_tx;
        else
            for (uint32_t k = 0; k < 10; ++k)
                *field(h.lan_slots[(h.first_slot + d) & (slot_ring - 1)], k) += *field(rest, k);
        previous = raw;
    }
    if (r[talk_off::coop])
        ++h.lan_peer_count;
    h.lan_unacked_carry += carry;
    h.lan_acked_start += late;
}

}  // namespace

uint64_t driver_instance_id()
{
    // Differs between machines and runs: the wall clock's nanoseconds at
    // first use with the address of the counter mixed in.
    static const uint64_t id = [] {
        uint64_t x = uint64_t(std::chrono::system_clock::now().time_since_epoch().count());
        x ^= uint64_t(reinterpret_cast<uintptr_t>(&record_sequence)) << 17;
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdull;
        x ^= x >> 33;
        // An id is never 0, the value fill_record writes as the echo instance when there is no
        // peer to echo.
        return x ? x : 1;
    }();
    return id;
}

// A linear congruential step whose result lies in 0 to 714024; fill_record scales by that same
// modulus, so the two must stay equal.
uint32_t driver_random_next()
{
    uint32_t x = random_state.load(std::memory_order_relaxed);
    if (x == 0)
        x = uint32_t(driver_instance_id() % 714'025);
    x = uint32_t((4096ull * x + 150'889) % 714'025);
    random_state.store(x, std::memory_order_relaxed);
    return x;
}

// Writes the parts of the record that stay the same from one sending to the next; fill_record and
// send_status write the others. The timers are armed last, when the fields their jobs use are in
// place.
ts_net_talker::ts_net_talker(chain_parts* owner) : table(driver_instance_id()), chain(owner)
{
    write_le32(record + 0, umode_request_tag);   // a ping-queue record
    write_le32(record + 4, net_talk_record_size);
    record[47] = 3;
    uint8_t* body = record + net_talk_header_size;
    write_le32(body + talk_off::ident, net_talk_ident);
    body[talk_off::length] = uint8_t(net_talk_body_size);
    body[talk_off::length + 1] = uint8_t(net_talk_body_size >> 8);
    body[talk_off::kind] = uint8_t(net_talk_body_kind);
    write_le64(body + talk_off::instance, table.own);
    write_le32(body + talk_off::version, product_version);
    body[talk_off::structure] = uint8_t(net_talk_structure);
    // Bit 1 sends by the ping queue and bit 0 by a datagram built here; a setting of 0 selects
    // both.
    if (const global_settings* g = settings())
        table.net_talk_sender = g->net_talk_sender ? g->net_talk_sender : 3;
    arm_timers();
}

ts_net_talker::~ts_net_talker()
{
    shutdown();
}

void ts_net_talker::shutdown()
{
    // Raised before the timers are cancelled, so that a callback or an already queued job that
    // still gets to run returns without touching the table.
    stopping = true;
    cl::cancel_timer(&check_timer, true);
    cl::cancel_timer(&send_timer, true);
}

// Without a chain or its serializer no timer is armed, and the layer then only handles the packets
// that pass through it.
void ts_net_talker::arm_timers()
{
    if (!chain || !chain->serializer)
        return;
    auto arm = [this](cl::passive_timer* timer, cl::timer_handle& handle, uint64_t period, bool check) {
        if (!timer)
            return;
        cl::add_timer(timer, &handle, [this, check] {
            if (stopping || !chain->serializer)
                return;
            // The timer callback does no work itself: the job is posted to the port's serializer,
            // which runs it in turn with the port's other work, so the peer table and the record
            // need no lock of their own here.
            cl::serializer_post(
                chain->serializer, cl::serializer_mode::queue_and_wake,
                [](void* data, uintptr_t which) {
                    auto* self = static_cast<ts_net_talker*>(data);
                    if (self->stopping)
                        return;
                    if (which)
                        self->check_job();
                    else {
                        // now_us returns the stored time, and the record's clock and echo are only
                        // as good as that value.
                        clock_update(global_driver_clock);
                        self->send_status();
                    }
                },
                this, check ? 1 : 0);
        }, period, 0, false);
    };
    arm(slow_timer(), check_timer, 5000, true);
    arm(fast_timer(), send_timer, 200, false);
}

void ts_net_talker::check_job()
{
    table.remove_dead(now_us(), trace ? trace : &cl::msg_tracer);
    // A high-water mark of the table's size. It counts all entries held, this machine's own among
    // them.
    if (chain && chain->keeper)
        chain->keeper->max_net_talker = std::max<uint32_t>(chain->keeper->max_net_talker,
                                                           uint32_t(table.clients.size()));
}

// Entries are marked, not erased: the loops over the table in this layer skip those that are not
// live.
void ts_net_talker::reset_peers()
{
    for (auto& [a, c] : table.clients)
        c->live = false;
}

// Keeps the first eight pairs with an amount. Zero amounts are left out because collect_peer_prios
// takes the first zero as the end of a record's list; the pairs left unfilled stay zero and form
// that end.
void ts_net_talker::set_own_prios(const prio_pairs& hist)
{
    std::fill(std::begin(own_prios), std::end(own_prios), 0);
    uint32_t n = 0;
    for (const auto& [prio, amount] : hist) {
        if (amount == 0)
            continue;
        if (n == 8)
            break;
        own_prios[2 * n] = prio;
        own_prios[2 * n + 1] = amount;
        ++n;
    }
}

// Existing entries keep their place with the amount set to zero, so priorities no longer reported
// remain in the list at 0. An entry is not left out for being this machine's own.
void ts_net_talker::collect_peer_prios(prio_pairs& hist) const
{
    for (auto& entry : hist)
        entry.second = 0;
    for (const auto& [address, c] : table.clients) {
        if (!c->live)
            continue;
        for (uint32_t i = 0; i < 8; ++i) {
            const int32_t prio = int32_t(read_le32(c->body + talk_off::prios + 8 * i));
            const int32_t amount = int32_t(read_le32(c->body + talk_off::prios + 8 * i + 4));
            if (amount == 0)
                break;
            // The list must be in falling order of priority. For priority 5 in a list of 7 and 3
            // the search stops at 3, and the new entry goes in before it.
            auto at = std::find_if(hist.begin(), hist.end(), [prio](const auto& e) { return e.first <= prio; });
            if (at == hist.end() || at->first != prio)
                at = hist.insert(at, {prio, 0});
            // Summed in 64 bits and clamped, so amounts from many peers, or absurd ones, cannot
            // overflow the 32-bit total.
            at->second = int32_t(std::clamp<int64_t>(int64_t(at->second) + amount, INT32_MIN, INT32_MAX));
        }
    }
}

// The peer part of the history is cleared and built again from each live record, so repeated calls
// do not add the same load twice.
void ts_net_talker::add_peer_load(keeper_history& history) const
{
    history.clear_peer_load();
    for (const auto& [address, c] : table.clients)
        if (c->live)
            resample_peer(*c, history);
}

// The message's reference goes on with it to the next layer; with no next layer it ends here and
// is released.
void ts_net_talker::connect(cl::message* msg)
{
    no_reply = 0;
    sender_switched = false;
    sent_blocks = 0;
    if (second_link)
        second_link->connect(msg);
    else if (msg)
        msg->release();
}

void ts_net_talker::disconnect(cl::message* msg)
{
    if (second_link)
        second_link->disconnect(msg);
    else if (msg)
        msg->release();
}

// Built anew from the statistics record at each call, so address changes take effect at once.
// Without an own address the subnet list may be empty, and only a full broadcast then counts as
// meant for this machine.
talk_port_view ts_net_talker::port_view() const
{
    talk_port_view v;
    if (!chain || !chain->info)
        return v;
    const stat_info& s = *chain->info;
    const cl::ip_adr zero{};
    if (s.ip_addr != zero)
        v.subnets.push_back({host_order(s.ip_addr), host_order(s.subnet_mask)});
    // Unset secondary addresses are skipped, and so is one that repeats the primary address, which
    // would otherwise list its subnet twice.
    for (size_t i = 0; i < std::size(s.secondary_ip); ++i)
        if (s.secondary_ip[i] != zero && host_order(s.secondary_ip[i]) != host_order(s.ip_addr))
            v.subnets.push_back({host_order(s.secondary_ip[i]), host_order(s.secondary_mask[i])});
    v.router = host_order(s.router_ip);
    const global_settings* g = settings();
    v.bridged = g && g->net_talk_bridged;
    return v;
}

// Returns true when the packet ends here: send and receive then release it instead of passing it
// on. False leaves it to travel as an ordinary packet.
bool ts_net_talker::take_record(cl::transfer_block* pkt, bool sending)
{
    ts_info& info = *ts_info_of(pkt);
    if (!chain || !chain->info || chain->info->is_wan_adapter || !info.net_talk_mark())
        return false;
    const cl::packet_info& pi = info.entry.parse;
    // These tests must come before the header reads below: the addresses are taken from fixed IPv4
    // offsets, and the payload length is the transport length less the 8 bytes of UDP header.
    if (!(pi.kind & cl::packet_info::kind_udp) || !pi.is_ipv4() || !pi.transport_header || !pi.ip_header ||
        pi.transport_length < 8)
        return false;
    const uint32_t destination = uint32_t(pi.ip_header[16]) << 24 | uint32_t(pi.ip_header[17]) << 16 |
                                 uint32_t(pi.ip_header[18]) << 8 | pi.ip_header[19];
    const uint32_t source = uint32_t(pi.ip_header[12]) << 24 | uint32_t(pi.ip_header[13]) << 16 |
                            uint32_t(pi.ip_header[14]) << 8 | pi.ip_header[15];
    const talk_port_view view = port_view();
    bool to_us = destination == 0xFFFFFFFF;
    for (const auto& [address, mask] : view.subnets)
        to_us |= destination == address || destination == ((address & mask) | ~mask);
    if (!to_us)
        return false;
    // The payload is read once: at most one body is copied, the CRC runs
    // over all of it but its last four bytes, which are kept apart.
    const uint32_t length = pi.transport_length - 8;
    if (length < net_talk_fixed_part)
        return false;
    // Zero-filled, so that the fields a shorter body does not reach read as zero.
    uint8_t payload[net_talk_body_size] = {};
    uint8_t tail[4] = {};
    uint32_t crc = cl::crc32_start;
    pkt->set_pos(uint32_t(pi.transport_offset) + 8);
    uint32_t got = 0;
    while (got < length) {
        cl::mem_span s = pkt->next_span(length - got);
        // A block that holds less data than its headers claim ends the loop early; the packet is
        // then not taken as a record.
        if (!s.data || !s.length)
            break;
        for (uint32_t i = 0; i < s.length; ++i) {
            const uint32_t at = got + i;
            if (at < sizeof payload)
                payload[at] = s.data[i];
            // The last four bytes are gathered one by one because they may be split between spans,
            // and may lie beyond what payload holds. With length 100, byte 96 goes to tail[0] and
            // byte 99 to tail[3].
            if (at + 4 >= length)
                tail[at + 4 - length] = s.data[i];
        }
        // Only the part of the span in front of the last four bytes counts: with length 100, a
        // span of 20 bytes at 80 gives 16 bytes to the CRC, and one that starts at 96 gives none.
        const uint32_t crc_part = got + s.length <= length - 4 ? uint32_t(s.length)
                                  : got < length - 4        ? length - 4 - got
                                                            : 0;
        cl::crc32_update(crc, s.data, crc_part);
        got += s.length;
    }
    if (got < length || !net_talk_is_record(payload, length))
        return false;
    const bool crc_right = ~crc == read_le32(tail);
    // The answer for a record that is recognised but not read, for instance with a wrong CRC: a
    // received one is dropped before it reaches the stack, a sent one goes on its way.
    bool drop = !sending;
    const bool own_source = [&] {
        for (const auto& [address, mask] : view.subnets)
            if (source == address)
                return true;
        return false;
    }();
    // A record that carries one of this machine's addresses but another instance id is not entered
    // in the table. The packet's own time stamp is preferred as arrival time, as the clock
    // differences are derived from it.
    if (crc_right && payload[talk_off::kind] == net_talk_body_kind && payload[talk_off::kind + 1] == 0 &&
        (!own_source || read_le64(payload + talk_off::instance) == table.own))
        drop = table.read_record(payload, length, source, info.time_us ? info.time_us : now_us(), sending, drop, view,
                                 trace ? trace : &cl::msg_tracer);
    if (drop && settings() && settings()->global_counters)
        global_packet_counters.rx_net_talk.fetch_add(1, std::memory_order_relaxed);
    return drop;
}

void ts_net_talker::send(cl::transfer_block* pkt)
{
    if (take_record(pkt, true)) {
        pkt->release();
        return;
    }
    if (first_link)
        first_link->send(pkt);
    else
        pkt->release();
}

void ts_net_talker::receive(cl::transfer_block* pkt)
{
    if (take_record(pkt, false)) {
        pkt->release();
        return;
    }
    if (second_link)
        second_link->receive(pkt);
    else
        pkt->release();
}

bool ts_net_talker::fill_record()
{
    if (!chain || !chain->keeper || !chain->info)
        return false;
    stat_keeper& k = *chain->keeper;
    const stat_info& s = *chain->info;
    const keeper_history& h = k.history;
    const uint32_t router = host_order(s.router_ip);
    // No record is made while the exchange is off, on a WAN adapter, before the history has a
    // window, or without a known IPv4 router.
    if (!k.net_talk || s.is_wan_adapter || h.window_start == 0 || router == 0)
        return false;
    uint8_t* body = record + net_talk_header_size;
    const uint64_t now = now_us();
    write_le64(body + talk_off::instance, table.own);
    write_le32(body + talk_off::sequence, record_sequence.fetch_add(1) + 1);
    write_le32(body + talk_off::clock, uint32_t(now));
    write_le32(body + talk_off::router, router);
    body[talk_off::method] = uint8_t(k.estimator ? k.method() : 0);
    body[talk_off::coop] = settings() && settings()->latency == 1 ? 1 : 0;
    body[talk_off::reg_kind] = s.ts_state == 2 ? k.reg_id : 0;
    // The echo of one peer's clock, chosen at random among the others.
    uint32_t peers = 0;
    for (const auto& [a, c] : table.clients)
        peers += c->live && c->instance() != table.own ? 1 : 0;
    uint64_t echo_instance = 0;
    uint32_t echo_time = 0;
    if (peers >= 1) {
        // Scales the random number to 0 to peers - 1: 500000 with 3 peers gives 1500000 / 714025 =
        // 2. The product fits in 32 bits for up to 6015 peers.
        const uint32_t n = uint32_t(uint64_t(uint32_t(driver_random_next() * peers)) / 714'025);
        uint32_t i = 0;
        for (const auto& [a, c] : table.clients) {
            if (!c->live || c->instance() == table.own)
                continue;
            if (i++ == n) {
                echo_instance = c->instance();
                // The peer's clock moved on by the time its record has lain here: clock 5000,
                // arrived at 20000, echoed at 20700, gives 5700. The waiting time thus does not
                // look like network delay.
                echo_time = read_le32(c->body + talk_off::clock) + uint32_t(now - c->arrival_us);
                break;
            }
        }
    }
    write_le64(body + talk_off::echo_instance, echo_instance);
    write_le32(body + talk_off::echo_time, echo_time);
    // The ring is unrolled from first_slot, so that slot 0 of the record is the one that starts at
    // window_start, as resample_peer expects.
    for (uint32_t j = 0; j < slot_ring; ++j)
        write_summary(body + talk_off::slots + 40 * j, h.slots[(h.first_slot + j) & (slot_ring - 1)]);
    for (uint32_t i = 0; i < 16; ++i)
        write_le32(body + talk_off::prios + 4 * i, uint32_t(own_prios[i]));
    write_le32(body + talk_off::window_start, h.window_start);
    write_le32(body + talk_off::unacked_carry, h.unacked_carry);
    write_le32(body + talk_off::latest_time, h.latest_time);
    // This machine's own entry, so that the table always holds it.
    net_talk_set_crc(body);
    const talk_port_view view = port_view();
    table.read_record(body, net_talk_body_size, host_order(s.ip_addr), now, false, false, view,
                      trace ? trace : &cl::msg_tracer);
    return true;
}

// The record is filled on every run, even when nothing is sent, because filling also renews this
// machine's own table entry.
void ts_net_talker::send_status()
{
    if (!fill_record())
        return;
    uint32_t peers = 0;
    for (const auto& [a, c] : table.clients)
        peers += c->live && c->instance() != table.own ? 1 : 0;
    // With no other live peer only every 75th run sends: at a period of 200 that is once in 15000.
    // As soon as a peer is live, every run sends.
    if (peers == 0 && ++idle_sends < 75)
        return;
    idle_sends = 0;
    uint8_t* body = record + net_talk_header_size;
    net_talk_set_crc(body);
    const stat_info& s = *chain->info;
    uint32_t destination = 0xFFFFFFFF;
    const uint32_t own = host_order(s.ip_addr);
    for (const auto& [address, mask] : port_view().subnets)
        if (address == own) {
            destination = (address & mask) | ~mask;
            break;
        }
    if (const uint32_t chosen = host_order(chain->keeper->net_talk_bcast))
        destination = chosen;   // the port's own broadcast address
    // The destination is written as an IPv4-mapped IPv6 address: ten zero bytes, two of 0xFF, then
    // the four octets.
    std::memset(record + 24, 0, 16);
    record[34] = record[35] = 0xFF;
    for (int i = 0; i < 4; ++i)
        record[36 + i] = uint8_t(destination >> (24 - 8 * i));
    write_le32(record + 40, port_number);
    // Low byte first here, in the queue record's header; build_udp writes the same port in network
    // order.
    record[44] = uint8_t(talk_port());
    record[45] = uint8_t(talk_port() >> 8);
    // The service sends it through its socket (a broadcast other machines
    // hear), the driver itself to the router.
    if (table.net_talk_sender & 2)
        ping_queue_put(record, net_talk_record_size);
    if (table.net_talk_sender & 1)
        build_udp(destination);
    ++sent_blocks;
}

void ts_net_talker::build_udp(uint32_t destination)
{
    const stat_info& s = *chain->info;
    const cl::eth_adr zero{};
    // The frame goes to the router's hardware address although its IP destination is normally a
    // broadcast. If the IPv4 side has no address for the router, the one learned for IPv6 is used;
    // with neither, nothing is built.
    const cl::eth_adr router = s.router_mac != zero ? s.router_mac : s.router_mac_v6;
    if (router == zero && !s.is_wan_adapter)
        return;
    // 14 bytes of Ethernet header, 20 of IPv4 and 8 of UDP in front of the body.
    const uint32_t size = 14 + 28 + net_talk_body_size;
    cl::transfer_block* b = cl::transfer_block_new(size, 1, ts_info_area_size, 0);
    if (!b)
        return;
    uint8_t* p = b->own_data();
    std::memset(p, 0, size);
    std::memcpy(p, router.b.data(), 6);
    std::memcpy(p + 6, s.interface_mac.b.data(), 6);
    p[12] = 0x08;
    uint8_t* ip = p + 14;
    ip[0] = 0x45;
    cl::put_be16(ip + 2, 28 + net_talk_body_size);
    ip[6] = 0x40;
    // A time to live of 1: a router that receives the datagram does not forward it any further.
    ip[8] = 1;
    ip[9] = cl::ip_proto_udp;
    std::memcpy(ip + 12, s.ip_addr.b.data(), 4);
    cl::put_be32(ip + 16, destination);
    // The checksum field is still zero from the memset, as the sum requires. Every other header
    // field must be written before this line.
    const uint16_t sum = cl::inet_checksum(0, ip, 20);
    std::memcpy(ip + 10, &sum, 2);
    uint8_t* udp = ip + 20;
    cl::put_be16(udp, talk_port());
    cl::put_be16(udp + 2, talk_port());
    cl::put_be16(udp + 4, 8 + net_talk_body_size);
    std::memcpy(udp + 8, record + net_talk_header_size, net_talk_body_size);
    cl::mem_block_rd rd(ip, 28 + net_talk_body_size);
    // Done after the addresses, ports and body are in place, because the UDP checksum covers all
    // of them.
    cl::set_transport_checksum(rd, false);
    b->spans()[0] = {p, size};
    b->set_span_count(1);
    b->set_length(size);
    b->set_fill_length(size);
    b->pkt.flags = 0x01;   // sent
    // The span and lengths must be set before the parse, and the parse must precede the send: the
    // layers work from the packet's parse record, as take_record does.
    ts_info_parse_frame(b);
    ts_info_of(b)->entry.port_flags |= 1;   // the exchange's own datagram
    if (settings() && settings()->global_counters)
        global_packet_counters.tx_talk_insert.fetch_add(1, std::memory_order_relaxed);
    // The block belongs to the layer it is sent into; with neither link set it is released here.
    cl::old_connection* into = top ? top : first_link;
    if (into)
        into->send(b);
    else
        b->release();
}

bool ts_net_talker::command(const char16_t* text, cl::tracer* out)
{
    const char16_t* cursor = text;
    const std::u16string_view word = command_word(cursor);
    if (word == u"help") {
        // Help is printed but still reported as passed on, so that the command does not end at
        // this layer.
        cl::trace_format(out, "%?", talk_help);
        return passed_on;
    }
    if (word != u"talkstat" && word != u"ts")
        return passed_on;
    const bool sending = chain && chain->keeper && chain->keeper->net_talk;
    cl::trace_format(out, "%?", table.listing(now_us(), sent_blocks, sending));
    return answered;
}
