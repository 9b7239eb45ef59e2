// port_status.cpp: one port's status object of the "ports" and "port_stats"
// listings: number, medium, shaping state, open state, link speeds, the
// router and address elements, the ping targets, the connection name and,
// with a chain, the chain's number.
#include "driver/port/port_status.h"

#include "common/format/format.h"
#include "common/json/json.h"
#include "driver/port/port_chain.h"
#include "driver/control/shared_stat_info.h"

namespace {

// Writes one port's status by adding name and value elements in a fixed order to a formatter that
// yields JSON or readable lines. The values come from the statistics record; the chain is optional
// and adds only its number and settings section at the end. The record's LAN flag decides whether
// the MAC, bridged and router elements appear at all.
std::string ts_state_text(int32_t state)
{
    switch (state) {
    case 0: return "ignore";
    case 1: return "analyze";
    case 2: return "shape";
    default: return cl::format("unknown(%?)", state);
    }
}

// Reads at most max characters, so a field filled to its last place without a terminator is not
// overrun. A leading zero gives an empty string.
std::u16string text_of(const char16_t* p, size_t max)
{
    size_t n = 0;
    while (n < max && p[n])
        ++n;
    return std::u16string(p, n);
}

}  // namespace

void port_status_json(std::string& out, uint32_t port_number, const stat_info& r, const port_chain* chain, bool json)
{
    const std::string type = port_medium_label(r);
    const std::string state = ts_state_text(r.ts_state);
    const bool open = r.is_port_open != 0, bridged = r.is_bridged != 0;
    // Integer division drops the remainder: 1,000,000,000 becomes 125,000, and a value below 8,000
    // becomes 0.
    const uint64_t rx_speed = r.link_speed_rx / 8000, tx_speed = r.link_speed_tx / 8000;
    const std::u16string conn_name = text_of(r.conn_name, 256);
    cl::jformat j(json);
    j.add(cl::jbrace_open)
        .add(cl::jnv("port", port_number, u"Port %?:"))
        .add(cl::jnv("type", type))
        .add(cl::jnv("ts_state", state))
        .add(cl::jindent)
        .add(cl::jnewline)
        .add(cl::jnv("is_port_open", open))
        .add(cl::jnv("window_open", r.window_open))
        .add(cl::jnv("window_opened", r.window_opened))
        .add(cl::jnewline)
        .add(cl::jnv("rx_speed", rx_speed))
        .add(cl::jnv("tx_speed", tx_speed));
    // PPP and mobile broadband ports have this flag at 0, so their status omits these elements and
    // the router block below.
    if (r.is_routed)
        j.add(cl::jnv("bridged", bridged)).add(cl::jnv("interface_mac", r.interface_mac)).add(cl::jnewline);
    port_addresses_json(j, r);
    if (r.is_routed)
        j.add(cl::jnv("router_ip", r.router_ip))
            .add(cl::jnv("router_mac", r.router_mac))
            .add(cl::jnewline)
            .add(cl::jnv("router_ip_v6", r.router_ip_v6))
            .add(cl::jnv("router_mac_v6", r.router_mac_v6))
            .add(cl::jnewline);
    j.add(cl::jnv("ping_dest", r.ping_dest)).add(cl::jnv("ping_dest_v6", r.ping_dest_v6)).add(cl::jnewline);
    if (!conn_name.empty())
        j.add(cl::jnv("conn_name", conn_name)).add(cl::jnewline);
    std::u16string section;
    if (chain) {
        const uint32_t number = chain->number;
        section = std::u16string(chain->section_name());
        j.add(cl::jnv("port_nb", number));
        // The section is empty without an analysis layer, and the element is then left out.
        if (!section.empty())
            j.add(cl::jnv("section", section));
        j.add(cl::jnewline);
    }
    j.add(cl::jbrace_close);
    // Appending keeps what the caller already collected, so a listing can gather several ports in
    // one string.
    out += j.str();
}
