// usage_string.cpp: the usage report text of a port: one line of URL query
// pairs describing the driver, the machine, the port's line measurement and
// the driver's main settings ("url_param" short form, "usage_string" long).
#include "driver/measure/usage_string.h"

#include <atomic>
#include <string>

#include "common/format/format.h"
#include "common/ini/cached_ini.h"
#include "common/sysinfo/cpuid_info.h"
#include "common/sysinfo/os_info.h"
#include "common/sysinfo/system_facts.h"
#include "common/text/convert.h"
#include "driver/analyze/budgets.h"
#include "driver/analyze/ts_analyze.h"
#include "driver/classify/lists/iplist_registry.h"
#include "driver/classify/rules/limit_set.h"
#include "driver/control/chain_parts.h"
#include "driver/control/driver_statics.h"
#include "driver/control/global_settings.h"
#include "driver/control/shared_stat_info.h"
#include "driver/control/var_handlers.h"
#include "driver/control/var_table.h"
#include "driver/control/version_text.h"
#include "driver/measure/keeper_shaping.h"
#include "driver/measure/pinger.h"
#include "driver/measure/stat_keeper.h"

namespace {

// Appends "name:value" and a separator to a string it only refers to, so that string must outlive
// it. usage_string also appends to the same string directly between calls, and the text therefore
// follows statement order. Values go in unescaped: text that may hold blanks or separators has to
// be encoded by the caller.
class pairs {
public:
    explicit pairs(std::string& out) : t(out) {}
    template <typename V>
    void add(const char* name, const V& value, const char* after = ",")
    {
        t += cl::format("%?:%?%?", name, value, after);
    }
    std::string& t;
};

// A global variable that another part registers, by its printed value; 0
// while it is not registered.
std::string global_value(const char16_t* name)
{
    // Both the settings and the variable may be absent; either case ends in "0", so the pair is
    // still printed.
    global_settings* gs = the_global_settings();
    var_type_handler_base* h = gs ? var_table_find(gs->vars, name) : nullptr;
    return h ? cl::to_multibyte(h->print(0)) : "0";
}

std::string hex(uint32_t v)
{
    return cl::format("%x", v);
}

}  // namespace

// Builds the whole line in the caller's string and returns that same string. The chain, its
// analysis, the shared block, the settings, the pinger and the regulator may each be null; their
// pairs then print a default or, for the regulator, are left out. The long form differs only at
// the start: an optional count, the version text and bscount.
std::string& usage_string(stat_keeper& k, std::string& out, bool long_form)
{
    // Assignment, not appending: earlier content of the caller's string is dropped.
    out = "kez=";
    const chain_parts* chain = k.chain;
    const ts_analyze* an = chain ? chain->analyze : nullptr;
    const stat_info* block = k.shared_stats;
    const bool raw_ip = block && block->is_raw_ip;
    const global_settings* gs = the_global_settings();
    if (long_form) {
        cl::cached_ini* data = an ? an->port_data_ini() : nullptr;
        // The count needs a named port and a data file behind it; otherwise the long form starts
        // at "kez=" like the short one.
        if (an && !an->conn_name.empty() && data && data->has_file()) {
            const int32_t n = data->get_int(an->conn_name, u"send_usage_cnt", 0);
            // Put in front of the text already begun, giving "cnt=4&kez=" for a stored 5. Stored
            // values of 1 or less, and a missing key, give 0.
            out = cl::format("cnt=%?&", n > 1 ? n - 1 : 0) + out;
        }
        uint32_t seen = 0;
        if (gs && gs->ini)
            seen = uint32_t(gs->ini->get_int(u"seen_dumps", u"count", 0));
        out += cl::format("ver:%?,bscount:%?,", product_version_text(), seen);
    } else {
        out += cl::format("ver:%?,", product_version);
    }
    pairs p(out);
    cl::os_info os;
    cl::collect_os_info(os);
    // The version packs major and minor as major * 100 + minor: 603 prints as 6.03, with the minor
    // part padded to two digits.
    out += cl::format("osver:%?.%02?.%?,", os.version / 100, os.version % 100, os.build);
    p.add("arch", "x64");
    const cl::cpuid_info& cpu = cl::cpuid_record();
    // The brand text can contain blanks and parentheses, which must not appear raw in a URL query.
    p.add("cpu", cl::url_form_encode(cpu.brand_text));
    p.add("cpuid", hex(cpu.leaf1[0]));
    // Seven feature words identified by position alone, so their order is part of the format and a
    // new one cannot be inserted in the middle.
    out += "cpufeat:" + hex(cpu.leaf1[3]) + "-" + hex(cpu.leaf1[2]) + "-" + hex(cpu.leaf7[1]) + "-" +
           hex(cpu.leaf7[3]) + "-" + hex(cpu.leaf7[2]) + "-" + hex(cpu.leaf80000001[3]) + "-" +
           hex(cpu.leaf80000001[2]) + ",";
    // Extended leaves are numbered from 0x80000000; taking the base off shortens 0x80000008 to 8.
    out += "cpuvend:" + hex(cpu.max_leaf) + "-" + hex(cpu.max_extended_leaf - 0x80000000u) + "-" +
           cl::url_form_encode(cpu.vendor) + ",";
    p.add("cores", os.processors);
    p.add("mhz", cl::cpu_mhz_from_registry());
    p.add("tuops", cl::cpu_speed_figure());
    p.add("passthru", gs ? gs->passthru : 0);
    p.add("ts_state", block ? block->ts_state : 0);
    // The int casts make the flags print as 1 or 0, and a missing settings object counts as off.
    p.add("shape", int(gs && gs->shape));
    p.add("tx_shape", int(gs && gs->tx_shape));
    p.add("rx_shape", int(gs && gs->rx_shape));
    p.add("latency", gs ? gs->latency : 0);
    // Latency mode 1 is enough by itself; otherwise net_talk must be on and at least one LAN peer
    // known. The pair prints 1 when this holds and 2 when not, never 0.
    const bool coop = (gs && gs->latency == 1) || (k.net_talk && k.history.lan_peer_count != 0);
    p.add("remote_latency", coop ? 1 : 2);
    // Read by name from the variable table, because another part registers this variable and it
    // may not be there yet.
    p.add("avoid_loss", global_value(u"avoid_loss"));
    p.add("bulk_detect", int(gs && gs->bulk_detect));
    p.add("expand_rwin", int(gs && gs->expand_rwin));
    p.add("handle_mss", int(gs && gs->handle_mss));
    p.add("handle_tsopt", int(gs && gs->handle_tsopt));
    p.add("l7_detect", int(gs && gs->l7_detect));
    p.add("fg_detect", int(gs && gs->fg_detect));
    p.add("firewall", int(gs && gs->firewall));
    p.add("user1", int(gs && gs->user1));
    p.add("iplists", the_iplist_registry().in_use_v4_count());
    p.add("strict_rtp_check", int(gs && gs->strict_rtp_check));
    p.add("store_dns_names", int(gs && gs->store_dns_names));
    p.add("patch_dns_ttl", gs ? gs->patch_dns_ttl : 0);
    p.add("mac_control", mac_control_frames.load());
    p.add("dialup", block ? int(block->is_wan_adapter) : 0);
    p.add("wwan", int(raw_ip));
    p.add("wifi", block ? int(block->is_wifi) : 0);
    // An address still equal to the default-constructed one counts as not present.
    p.add("ipv4", int(block && block->ip_addr != cl::ip_adr{}));
    p.add("ipv6", int(block && block->ip_addr_v6 != cl::ipv6_adr{}));
    p.add("maxtxraw", k.maxtxraw);
    p.add("maxtxacked", k.maxtxacked);
    p.add("maxrx", k.maxrx);
    p.add("curr_max_rx", k.curr_max_rx);
    p.add("curr_max_tx", k.curr_max_tx);
    p.add("mindelay", k.mindelay);
    p.add("variance", k.variance);
    p.add("vari_fixed", int(k.vari_fixed));
    p.add("tcp_cons", k.tcp_cons);
    p.add("udp_cons", k.udp_cons);
    p.add("reg_id", k.reg_id);
    p.add("method", int32_t(k.method()));
    p.add("medium", k.medium);
    p.add("pinger", k.pinger ? k.pinger->pinger_name() : std::string("none"));
    // Whole thousands only: 4000 prints as 4, and anything under 1000 as 0.
    p.add("avg_time", k.avg_time / 1000);
    p.add("voltxraw", k.voltxraw);
    p.add("voltxacked", k.voltxacked);
    p.add("volrx", k.volrx);
    p.add("vollso", k.vollso);
    p.add("volrsc", k.volrsc);
    // The name itself carries the state: it becomes "time_used_na" while the value is not
    // authoritative.
    out += cl::format("time_used%?:%?,", k.time_used_authoritative ? "" : "_na", k.time_used);
    p.add("inhibit_bridged", int(k.inhibit_bridged));
    p.add("maxiplen", k.maxiplen);
    // An unlimited rate is reported as 0 instead of the large no_limit value; the same goes for
    // tx_limit.
    p.add("rx_limit", k.rx_limit == no_limit ? 0 : k.rx_limit);
    p.add("tx_limit", k.tx_limit == no_limit ? 0 : k.tx_limit);
    p.add("ping_cnt", k.ping_cnt);
    p.add("pong_cnt", k.pong_cnt);
    // Adding half the divisor rounds to nearest: 2 pongs for 3 pings give (200 + 1) / 3 = 67. With
    // no pings the division is skipped and 0 is printed.
    p.add("ping_perc", k.ping_cnt ? (k.pong_cnt * 100 + k.ping_cnt / 2) / k.ping_cnt : 0);
    p.add("high_diff_cnt", k.high_diff_cnt);
    p.add("low_diff_cnt", k.low_diff_cnt);
    p.add("max_net_talker", k.max_net_talker);
    p.add("burst_cnt", k.burst_cnt);
    const limit_set* set = chain ? chain->regular_set : nullptr;
    // This pair and the next two end in a comma and a blank, which the tests compare literally.
    p.add("filter_cnt", uint64_t(set ? set->rx_filters.size() + set->tx_filters.size() : 0), ", ");
    p.add("class_cnt", uint64_t(set ? set->classes.size() : 0), ", ");
    p.add("current_mindelay", k.history_min_rtt, ", ");
    p.add("net_talk", int(k.net_talk));
    // Without an analysis object the index prints as -2.
    p.add("budget", an ? an->budget.budget_index : -2);
    // Order decides here, since a port can have several flags set: raw IP comes before WAN, and
    // WAN before wifi. A missing block ends up as "LAN".
    const char* adapter = raw_ip                             ? "WWAN"
                          : block && block->is_wan_adapter   ? "WAN"
                          : block && block->is_wifi          ? "WIFI"
                                                             : "LAN";
    p.add("adapter", adapter);
    // Bits per second become bytes per second: 100000000 prints as 12500000.
    p.add("linkrx", block ? block->link_speed_rx / 8 : 0);
    p.add("linktx", block ? block->link_speed_tx / 8 : 0);
    p.add("speed_detect", int(gs && gs->speed_detect));
    // One nonzero field among the medium and the four rates is enough to print the router group.
    // Link state alone is not, so a router that is down with all of these at zero shows as "none".
    if (block && (block->router_medium || block->downstream_rate || block->downstream_max_rate ||
                  block->upstream_rate || block->upstream_max_rate)) {
        p.add("router", block->router_link_up ? "up" : "down");
        p.add("upnp_medium", int32_t(block->router_medium));
        p.add("upnp_rx", block->downstream_rate);
        p.add("upnp_rxmax", block->downstream_max_rate);
        p.add("upnp_tx", block->upstream_rate);
        p.add("upnp_txmax", block->upstream_max_rate);
    } else {
        p.add("router", "none");
    }
    // Skipped for WAN adapters. The IPv6 router's address stands in when the other is zero, and
    // with both zero the pair is omitted. Only the first three bytes are printed, which name the
    // maker and not the single device.
    if (block && !block->is_wan_adapter) {
        const cl::eth_adr zero{};
        const cl::eth_adr& mac = block->router_mac != zero ? block->router_mac : block->router_mac_v6;
        if (mac != zero)
            p.add("router_oui", cl::format("%02x-%02x-%02x", mac.b[0], mac.b[1], mac.b[2]));
    }
    // Has to stay the last group: the tests expect the regulator's pairs to run up to the line
    // end.
    if (k.regulator)
        k.regulator->print_pairs(out, stat_keeper_regulator_line(k));
    // Whichever pair came last, with or without a regulator, left its separator behind; it is
    // removed before the line end is added.
    if (!out.empty() && out.back() == ',')
        out.pop_back();
    out += "\n";
    return out;
}
