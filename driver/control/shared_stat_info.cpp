// shared_stat_info.cpp: the record's object and its JSON. The JSON keys come
// in record order, with "rx_cps_slow" before "tx_cps_slow" as the readers
// expect; fields that only the driver and the tray program use are left out.
#include "driver/control/shared_stat_info.h"

#include <algorithm>
#include <new>

#include "common/format/format.h"
#include "driver/control/kernel_user_sharer.h"
#include "platform/shared/memory.h"

// Keeps the statistics records that ports publish to user programs, passes them from port to port,
// and turns a record into JSON. stat_info_take searches the list for a record whose stat_info_used
// is 0 and calls create only when there is none; take_for_port then clears and marks the record,
// and release_later unmarks it after a delay. That flag is the only sign that a record is taken,
// so finding and marking it belong under one hold of the list's lock. stat_info_json writes the
// whole object, gets the address group from port_addresses_json, and changes two fields of the
// record at the end.
shared_stat_info* shared_stat_info::create(uint32_t index, kernel_user_sharer* sharer)
{
    void* memory = shared::allocate_shareable(sizeof(stat_info));
    if (!memory)
        return nullptr;
    // Value-initialisation zeroes the block, so a new record counts as unused and its size field
    // stays 0 until take_for_port fills it in.
    auto* record = new (memory) stat_info{};
    auto* object = new shared_stat_info(record, index, sharer);
    // Without an object no destructor will ever free the block, so it is given back here.
    if (!object) {
        shared::free_shareable(memory);
        return nullptr;
    }
    // The share comes last because its name is built by the constructor. With a null sharer the
    // record works the same but is not published, and the destructor skips the removal likewise.
    if (sharer)
        sharer->add_memory_share(object->share_name, record, stat_info_size);
    return object;
}

// The object owns the record from here on and frees it in its destructor. Index 3 gives the share
// name "stat_info3".
shared_stat_info::shared_stat_info(stat_info* record, uint32_t index, kernel_user_sharer* sharer)
    : record(record), index(index), share_name(cl::format("stat_info%?", index)), sharer(sharer)
{
}

shared_stat_info::~shared_stat_info()
{
    // The release job writes through a bare pointer to the record, so the timers are cancelled
    // before the memory goes.
    cl::cancel_timer(&release_job, true);
    cl::cancel_timer(&free_job, true);
    // The table was given the record's address, so the share is withdrawn while that memory is
    // still valid.
    if (sharer)
        sharer->remove_share(share_name, 0);
    shared::free_shareable(record);
}

void shared_stat_info::take_for_port(bool is_wan, bool compatibility)
{
    *record = stat_info{};
    // The assignment above wiped this field and the in-use mark together with the last port's
    // data, so both are set anew for each port.
    record->size = stat_info_size;
    record->stat_info_used = 1;
    record->ts_state = 1;
    record->is_wan_adapter = is_wan;
    record->compatibility = compatibility;
}

// Until the job runs, stat_info_used stays set and stat_info_take passes the record over, so
// readers can still see the last values of the port that left. With the default delay the record
// can be reused after 3 seconds.
void shared_stat_info::release_later(cl::base_timer* timer, uint32_t delay_ms)
{
    stat_info* r = record;
    // The job captures the record pointer, not the object; it stays valid because the destructor
    // cancels release_job before it frees the record.
    cl::add_timer(timer, &release_job, [r] { r->stat_info_used = 0; }, delay_ms, cl::timer_one_shot, true);
}

// The result is not yet marked as used: a second call before take_for_port would return the same
// record.
shared_stat_info* stat_info_take(std::vector<shared_stat_info*>& list, kernel_user_sharer* sharer)
{
    for (shared_stat_info* s : list)
        if (!s->record->stat_info_used)
            return s;
    // The index is the position the record will have in the list: with three records in use, the
    // new one gets index 3.
    shared_stat_info* s = shared_stat_info::create(uint32_t(list.size()), sharer);
    // A failed creation is not appended, since the loop above dereferences every entry; the next
    // attempt tries the same index again.
    if (s)
        list.push_back(s);
    return s;
}

namespace {

// A UTF-16 text field up to its NUL or its end.
template <size_t N>
std::u16string text_of(const char16_t (&field)[N])
{
    size_t n = 0;
    // The bound is tested first, so a field that a program filled without a NUL ends at N
    // characters and nothing behind it is read.
    while (n < N && field[n])
        ++n;
    return std::u16string(field, n);
}

}  // namespace

// Writes bare members without enclosing braces, so the caller must have an object open.
void port_addresses_json(cl::jformat& json, const stat_info& r)
{
    json.add(cl::jnv("ip", r.ip_addr)).add(cl::jnv("subnet", r.subnet_mask)).add(cl::jnv("net_ip", r.net_ip));
    json.add(cl::jnewline);
    json.add(cl::jarray_open("secondary_ip"));
    // The first all-zero address ends the list, so entries after a gap are not shown; at most
    // indexes 0 to 14 are read.
    for (int i = 0; i < 15 && r.secondary_ip[i] != cl::ip_adr{}; ++i) {
        // Address and mask must both match: the primary address with a different mask is still
        // listed.
        if (r.secondary_ip[i] == r.ip_addr && r.secondary_mask[i] == r.subnet_mask)
            continue;   // the primary address is listed above
        json.add(cl::jbrace_open)
            .add(cl::jnv("ip", r.secondary_ip[i]))
            .add(cl::jnv("subnet", r.secondary_mask[i]))
            .add(cl::jnv("net_ip", r.secondary_net[i]))
            .add(cl::jbrace_close)
            .add(cl::jnewline);
    }
    json.add(cl::jbracket_close);
    json.add(cl::jnv("ipv6", r.ip_addr_v6)).add(cl::jnv("prefix_len", r.prefix_len));
    json.add(cl::jnewline);
    json.add(cl::jarray_open("secondary_ipv6"));
    for (int i = 0; i < 32 && r.secondary_ipv6[i] != cl::ipv6_adr{}; ++i) {
        // As for IPv4, only an entry equal in both address and prefix length counts as the primary
        // one.
        if (r.secondary_ipv6[i] == r.ip_addr_v6 && r.secondary_prefix_len[i] == r.prefix_len)
            continue;
        json.add(cl::jbrace_open)
            .add(cl::jnv("ipv6", r.secondary_ipv6[i]))
            .add(cl::jnv("prefix_len", r.secondary_prefix_len[i]))
            .add(cl::jbrace_close)
            .add(cl::jnewline);
    }
    json.add(cl::jbracket_close);
}

void stat_info_json(std::string& out, stat_info& r)
{
    // Flags as booleans, whatever byte a program left there.
    auto flag = [](uint8_t b) { return b != 0; };
    const bool is_port_open = flag(r.is_port_open), stat_info_used = flag(r.stat_info_used),
               compatibility = flag(r.compatibility), is_bridged = flag(r.is_bridged), is_raw_ip = flag(r.is_raw_ip),
               is_wan_adapter = flag(r.is_wan_adapter), is_routed = flag(r.is_routed),
               disp_ping_time = flag(r.disp_ping_time), is_ipv6 = flag(r.is_ipv6),
               route_changed = flag(r.route_changed), is_wifi = flag(r.is_wifi);
    // Readers get only 0 or 1: state 2 (shape) is reported as 1, just like state 1 (analyse).
    const int32_t ts_state = r.ts_state ? 1 : 0;
    const std::u16string conn_name = text_of(r.conn_name);

    cl::jformat j(true);
    j.add(cl::jbrace_open)
        .add(cl::jnv("size", r.size))
        .add(cl::jnv("window_open", r.window_open))
        .add(cl::jnv("rx_speed", r.rx_speed))
        .add(cl::jnv("tx_speed", r.tx_speed))
        .add(cl::jnv("total_rx_speed", r.total_rx_speed))
        .add(cl::jnv("total_tx_speed", r.total_tx_speed))
        .add(cl::jnv("rx_scale", r.rx_scale))
        .add(cl::jnv("tx_scale", r.tx_scale))
        .add(cl::jnv("curr_rx_scale", r.curr_rx_scale))
        .add(cl::jnv("curr_tx_scale", r.curr_tx_scale))
        .add(cl::jnv("cps", r.cps))
        .add(cl::jnv("rx_cps", r.rx_cps))
        .add(cl::jnv("tx_cps", r.tx_cps))
        .add(cl::jnv("rx_cnt", r.rx_cnt))
        .add(cl::jnv("tx_cnt", r.tx_cnt))
        .add(cl::jnv("rx_data_cnt", r.rx_data_cnt))
        .add(cl::jnv("tx_data_cnt", r.tx_data_cnt))
        .add(cl::jnv("rx_bytes", r.rx_bytes))
        .add(cl::jnv("tx_bytes", r.tx_bytes))
        .add(cl::jnv("rx_perc_v4", r.rx_perc_v4))
        .add(cl::jnv("tx_perc_v4", r.tx_perc_v4))
        .add(cl::jnv("perc_v4", r.perc_v4))
        .add(cl::jnv("rx_perc_v6", r.rx_perc_v6))
        .add(cl::jnv("tx_perc_v6", r.tx_perc_v6))
        .add(cl::jnv("perc_v6", r.perc_v6))
        .add(cl::jnv("ping_time", r.ping_time))
        .add(cl::jnv("ping_val", r.ping_val))
        .add(cl::jnv("min_delay", r.min_delay))
        .add(cl::jnv("tx_shape_fast", r.tx_shape_fast))
        .add(cl::jnv("tx_shape_slow", r.tx_shape_slow))
        .add(cl::jnv("rx_shape_slow", r.rx_shape_slow))
        .add(cl::jnv("rx_cps_slow", r.rx_cps_slow))
        .add(cl::jnv("tx_cps_slow", r.tx_cps_slow))
        .add(cl::jnv("tcp_cnt", r.tcp_cnt))
        .add(cl::jnv("udp_cnt", r.udp_cnt))
        .add(cl::jnv("tcp_udp_cnt", r.tcp_udp_cnt))
        .add(cl::jnv("tx_queue_bytes", r.tx_queue_bytes))
        .add(cl::jnv("tx_queue_level", r.tx_queue_level))
        .add(cl::jnv("rx_rwin_reduce_bytes", r.rx_rwin_reduce_bytes))
        .add(cl::jnv("rx_rwin_reduce_level", r.rx_rwin_reduce_level))
        .add(cl::jnv("latency", r.latency))
        .add(cl::jnv("latency_mode", r.latency_mode))
        .add(cl::jnv("rx_drops", r.rx_drops))
        .add(cl::jnv("tx_drops", r.tx_drops))
        .add(cl::jnv("is_port_open", is_port_open))
        .add(cl::jnv("budget_level", r.budget_level))
        .add(cl::jnv("tx_shape_effect", r.tx_shape_effect))
        .add(cl::jnv("tx_shape_effect_max", r.tx_shape_effect_max))
        .add(cl::jnv("stat_info_used", stat_info_used))
        .add(cl::jnv("compatibility", compatibility))
        .add(cl::jnv("is_bridged", is_bridged))
        .add(cl::jnv("is_raw_ip", is_raw_ip))
        .add(cl::jnv("variance", r.variance))
        .add(cl::jnv("variance_certainty", r.variance_certainty))
        .add(cl::jnv("variance_index", r.variance_index))
        .add(cl::jnv("assert_count", r.assert_count))
        .add(cl::jnv("is_wan_adapter", is_wan_adapter))
        .add(cl::jnv("is_routed", is_routed))
        .add(cl::jnv("disp_ping_time", disp_ping_time))
        .add(cl::jnv("ts_state", ts_state))
        .add(cl::jnv("rx_framing_bits", r.rx_framing_bits))
        .add(cl::jnv("tx_framing_bits", r.tx_framing_bits))
        .add(cl::jnv("rx_ACCM", r.rx_ACCM))
        .add(cl::jnv("tx_ACCM", r.tx_ACCM))
        .add(cl::jnv("rx_compr_type", r.rx_compr_type))
        .add(cl::jnv("tx_compr_type", r.tx_compr_type))
        .add(cl::jnv("is_ipv6", is_ipv6))
        .add(cl::jnv("ip_addr", r.ip_addr))
        .add(cl::jnv("ip_addr_v6", r.ip_addr_v6))
        .add(cl::jnv("subnet_mask", r.subnet_mask))
        .add(cl::jnv("prefix_len", r.prefix_len))
        .add(cl::jnv("net_ip", r.net_ip))
        .add(cl::jnv("ping_dest", r.ping_dest))
        .add(cl::jnv("ping_dest_v6", r.ping_dest_v6))
        .add(cl::jnv("interface_mac", r.interface_mac))
        .add(cl::jnv("router_mac", r.router_mac))
        .add(cl::jnv("router_mac_v6", r.router_mac_v6))
        .add(cl::jnv("router_ip", r.router_ip))
        .add(cl::jnv("router_ip_v6", r.router_ip_v6))
        .add(cl::jnv("route_changed", route_changed))
        .add(cl::jnv("conn_name", conn_name));
    std::u16string slot_names[10];
    std::string keys[20];
    // Slots count from 1 in the keys but from 0 in the array: i = 0 fills keys[0] "slot1_speed"
    // and keys[1] "slot1_name", i = 9 fills keys[18] and keys[19] for slot 10.
    for (int i = 0; i < 10; ++i) {
        slot_names[i] = text_of(r.slots[i].name);
        keys[2 * i] = cl::format("slot%?_speed", i + 1);
        keys[2 * i + 1] = cl::format("slot%?_name", i + 1);
        j.add(cl::jnv(keys[2 * i], r.slots[i].speed)).add(cl::jnv(keys[2 * i + 1], slot_names[i]));
    }
    j.add(cl::jnv("interface_type", r.interface_type))
        .add(cl::jnv("link_speed_rx", r.link_speed_rx))
        .add(cl::jnv("link_speed_tx", r.link_speed_tx))
        .add(cl::jnv("error_rate", r.error_rate))
        .add(cl::jnv("is_wifi", is_wifi));
    // The address members go straight into the object that is still open, not into a nested one.
    port_addresses_json(j, r);
    j.add(cl::jbrace_close);
    // The text is complete before the two fields below change, so this reply shows the values from
    // before the decay.
    out += j.str();

    // Each read shows the peak and lets it decay by a sixth (from at most 1000).
    r.tx_shape_effect = r.tx_shape_effect_max ? 9 : 0;
    // A peak of 5000 is cut to 1000 and becomes 833, then 694, then 578 on later calls; integer
    // division takes a peak of 1 to 0, so it does reach zero. The cut also keeps the
    // multiplication by 5 from overflowing. The decay goes by calls, not by time, so more frequent
    // reads make the peak fade sooner.
    r.tx_shape_effect_max = std::min<uint32_t>(r.tx_shape_effect_max, 1000) * 5 / 6;
}
