// line_status.cpp: the keeper's status text: shaping state, rates, delays,
// method and pinger, volumes and online time, limits, ping counts, the
// adapter with its link speeds and what the router reports.
#include "driver/measure/line_status.h"

#include "common/format/format.h"
#include "common/format/value_text.h"
#include "common/trace/string_trace.h"
#include "common/trace/tracer.h"
#include "driver/classify/rules/analysis_access.h"
#include "driver/control/global_settings.h"
#include "driver/control/shared_stat_info.h"
#include "driver/measure/pinger.h"
#include "driver/measure/stat_keeper.h"

// Builds a many-line status text from a keeper without changing it. stat_keeper_status_text
// appends its blocks in a fixed order: the shaping state, rates and counters, the adapter and
// router lines, then whatever the regulator prints. Adapter and router lines need the shared
// statistics block; without it the text goes straight from the counters to the regulator. Rates
// pass through decimal units and volumes through binary ones, so the two must not be swapped.
std::string rate_unit_text(uint64_t rate)
{
    return cl::format_units(rate, cl::units_decimal | cl::units_digits(4) | cl::units_no_blank);
}

std::string volume_unit_text(uint64_t volume)
{
    return cl::format_units(volume, cl::units_digits(4) | cl::units_no_blank);
}

namespace {

// no_limit is a marker and not a rate, so it must be caught before the unit formatting.
std::string limit_text(uint32_t limit)
{
    return limit == no_limit ? std::string("inf") : rate_unit_text(limit);
}

// The order of the tests decides: an adapter of interface type 243 or 244 is reported as WWAN even
// if its WAN or WIFI flag is set too.
const char* adapter_kind(const stat_info& b)
{
    if (b.interface_type == 243 || b.interface_type == 244)
        return "WWAN";
    if (b.is_wan_adapter)
        return "WAN";
    if (b.is_wifi)
        return "WIFI";
    return "LAN";
}

// The regulator prints only to a tracer, so a local tracer with a string sink collects its lines.
// The sink is taken off again before both locals end.
std::string regulator_lines(const stat_keeper& k)
{
    if (!k.regulator)
        return {};
    std::string text;
    cl::string_trace sink(&text);
    cl::tracer out;
    cl::tracer_add(&out, &sink);
    k.regulator->print(&out, stat_keeper_regulator_line(k));
    cl::tracer_remove(&out, &sink);
    return text;
}

}  // namespace

std::string stat_keeper_status_text(const stat_keeper& k)
{
    std::string text;
    if (k.shared_stats) {
        const std::string state = shaping_state_text(k.shared_stats, false, k.regulator && k.regulator->fixed);
        if (!state.empty())
            text += state + "\n";
    }
    // Share of answered pings in tenths of a percent: 45 of 60 gives 750, shown as 75.0%. The
    // product is taken in 64 bits so that large counts cannot overflow it.
    const uint64_t share = k.ping_cnt ? uint64_t(k.pong_cnt) * 1000 / k.ping_cnt : 0;
    text += cl::format("maxtxraw=%?  maxtxacked=%?  maxrx=%?  avg_time=%?\nmindelay=%?  variance=%?  vari_fixed=%?\n"
                       "reg_id=%?  method=%? (%?)  pinger=%?\n",
                       rate_unit_text(k.maxtxraw), rate_unit_text(k.maxtxacked), rate_unit_text(k.maxrx),
                       k.avg_time / 1000, k.mindelay, k.variance, int(k.vari_fixed), k.reg_id,
                       estimator_method_name(k.method()), k.method(), k.pinger ? k.pinger->pinger_name() : "none");
    // The label itself tells how far to rely on the time: "time_used" turns into "time_used_na"
    // while the value is not authoritative.
    text += cl::format("voltxraw=%?  voltxacked=%?  volrx=%?  time_used%?=%?\nmaxiplen=%?  rx_limit=%?  tx_limit=%?  "
                       "inhibit_bridged=%?\nping_cnt=%?  pong_cnt=%? (%#,.1?%%)  burst_cnt=%?\n",
                       volume_unit_text(k.voltxraw), volume_unit_text(k.voltxacked), volume_unit_text(k.volrx),
                       k.time_used_authoritative ? "" : "_na", cl::duration_to_string(k.time_used, cl::duration_parts(2)),
                       k.maxiplen, limit_text(k.rx_limit), limit_text(k.tx_limit), int(k.inhibit_bridged), k.ping_cnt,
                       k.pong_cnt, share, k.burst_cnt);
    if (!k.shared_stats)
        return text + regulator_lines(k);
    const stat_info& b = *k.shared_stats;
    text += cl::format("adapter=%?", adapter_kind(b));
    if (b.link_speed_rx || b.link_speed_tx) {
        text += "  link speed:";
        // Link speeds are divided by 8 to compare with the byte rates above: 100,000,000 becomes
        // 12,500,000.
        if (b.link_speed_rx)
            text += cl::format(" rx=%?", rate_unit_text(b.link_speed_rx / 8));
        if (b.link_speed_tx)
            text += cl::format(" tx=%?", rate_unit_text(b.link_speed_tx / 8));
    }
    text += "\n";
    const global_settings* gs = the_global_settings();
    // The link flag is left out on purpose of this test: with the medium and all four rates unset,
    // no router line appears, not even "router=down".
    const bool router_known = b.router_medium || b.downstream_rate || b.downstream_max_rate || b.upstream_rate ||
                              b.upstream_max_rate;
    if (gs && gs->router_info && router_known) {
        text += cl::format("router=%?", b.router_link_up ? "up" : "down");
        if (b.router_medium)
            text += cl::format("  medium=%?", b.router_medium);
        if (b.downstream_rate || b.downstream_max_rate)
            text += cl::format("  rx: %?/%?", rate_unit_text(b.downstream_rate), rate_unit_text(b.downstream_max_rate));
        if (b.upstream_rate || b.upstream_max_rate)
            text += cl::format("  tx: %?/%?", rate_unit_text(b.upstream_rate), rate_unit_text(b.upstream_max_rate));
        text += "\n";
    }
    return text + regulator_lines(k);
}
