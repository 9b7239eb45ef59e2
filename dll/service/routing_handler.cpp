// routing_handler.cpp: the routing handler: on every change of the system's
// routes, addresses or interfaces (and when the driver asks) it rebuilds the
// paths towards the ping destinations, completes each with the interface's
// data, own addresses, router hardware address and IPv6 prefixes, and hands
// the table to the connection evaluation, which sends it to the driver.
#include "dll/service/routing_handler.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "common/digest/crc32.h"
#include "common/format/format.h"
#include "common/format/tformat.h"
#include "common/timer/global_timers.h"
#include "common/trace/tracer.h"
#include "dll/service/connection_eval.h"
#include "dll/service/driver_link.h"
#include "dll/service/ping_dest.h"
#include "dll/service/route_info.h"
#include "dll/service/routing_paths.h"
#include "dll/service/service_globals.h"
#include "platform/net/if_tables.h"
#include "platform/win32/sync/win_error.h"

namespace velkond {

namespace {

// Rebuilds the route table in a slow-timer job and passes it on when something changed. The
// system's notifications only set bind_event, to which the job is tied; run() then collects the
// paths to each ping destination, compares them with the previous table and calls
// evaluate_connections. start_routing sets the event before it adds the job, and
// stop_routing_handler cancels the job before it deletes the handler, since the job works through
// the global pointer. The previous table is kept outside the handler and so outlives it.
class routing_handler {
public:
    cl::timer_handle job{nullptr};
    iphlp::notification_handle route_notification = nullptr, address_notification = nullptr,
                               interface_notification = nullptr;
    std::vector<cl::dual_ip_adr> ping_destinations;

    void run();
};

// Null while routing is stopped. The job's lambda dereferences it unchecked, so it must stay valid
// as long as the job exists.
routing_handler* handler = nullptr;

// The previous route table, kept for the library's life.
route_table& previous_table()
{
    static route_table* t = new route_table;   // used by the slow timer until the process ends
    return *t;
}

// Does no routing work on the system's callback thread; several changes before the next run end in
// one rebuild.
void ip_change_callback(void*, void*, uint32_t) { globals().bind_event.set(); }

void collect_best_routes(const std::vector<cl::dual_ip_adr>& destinations, route_table& table)
{
    for (size_t i = 0; i < destinations.size(); ++i) {
        route_table found;
        // Only the first destination is passed with first = true, so only its paths reach
        // update_routing_info.
        get_best_route(found, destinations[i], i == 0);
        // Drops repeated paths. The comparison includes the ping destination, so two destinations
        // behind the same router stay two records.
        for (const route_info_record& r : found)
            if (std::none_of(table.begin(), table.end(),
                             [&](const route_info_record& t) { return route_records_equal(t, r); }))
                table.push_back(r);
    }
}

void routing_handler::run()
{
    ping_destinations = choose_ping_dest(globals().global_ini);
    route_table table;
    collect_best_routes(ping_destinations, table);
    if (table.size() < ping_destinations.size())
        cl::trace_format(&cl::msg_tracer, "routing warning: not all routes found %?/%?\n", uint32_t(table.size()),
                         uint32_t(ping_destinations.size()));
    // Must be computed before the next line overwrites the table it compares with.
    const bool differ = !route_tables_equal(previous_table(), table);
    previous_table() = table;
    service_globals& g = globals();
    // A signalled event forces an evaluation even when the table is unchanged. It is reset before
    // evaluate_connections, so a change that arrives during the evaluation sets it again and is
    // not lost.
    if (differ || g.bind_event.is_signalled()) {
        g.bind_event.reset();
        evaluate_connections(previous_table());
    }
}

}  // namespace

void start_routing()
{
    service_globals& g = globals();
    if (!handler) {
        handler = new routing_handler;
        // Set before the job is added, so that the first run evaluates even if the table it finds
        // equals the stored one.
        g.bind_event.set();
    }
    cl::add_timer(&cl::slow_timer, &handler->job, [] { handler->run(); }, g.bind_event, 0, false);
    iphlp::notify_route_change2(0, ip_change_callback, nullptr, false, &handler->route_notification);
    iphlp::notify_unicast_ip_address_change(0, ip_change_callback, nullptr, false, &handler->address_notification);
    iphlp::notify_ip_interface_change(0, ip_change_callback, nullptr, false, &handler->interface_notification);
    schedule_driver_open(0);
}

void stop_routing_handler()
{
    if (!handler)
        return;
    // The job goes first because its lambda uses the handler; a notification that still arrives
    // touches bind_event and not the handler.
    cl::cancel_timer(&handler->job, true);
    for (iphlp::notification_handle* n :
         {&handler->route_notification, &handler->address_notification, &handler->interface_notification})
        if (*n) {
            iphlp::cancel_mib_change_notify2(*n);
            *n = nullptr;
        }
    delete handler;
    handler = nullptr;
}

bool route_records_equal(const route_info_record& a, const route_info_record& b)
{
    // Records that differ only in a flag left out here, such as accepted, count as the same path,
    // so that alone makes run() see no change.
    return a.is_ipv6 == b.is_ipv6 && a.router_ip == b.router_ip && a.router_ip_v6 == b.router_ip_v6 &&
           a.own_ip == b.own_ip && a.own_ip_v6 == b.own_ip_v6 && a.net_ip == b.net_ip &&
           a.subnet_mask == b.subnet_mask && a.prefix_len == b.prefix_len && a.if_type == b.if_type &&
           a.if_speed == b.if_speed && a.if_index == b.if_index && a.router_mac == b.router_mac &&
           a.router_mac_v6 == b.router_mac_v6 && a.own_mac == b.own_mac &&
           std::memcmp(a.guid, b.guid, sizeof a.guid) == 0 && std::memcmp(a.name, b.name, sizeof a.name) == 0 &&
           std::memcmp(a.addresses, b.addresses, sizeof a.addresses) == 0 &&
           std::memcmp(a.masks, b.masks, sizeof a.masks) == 0 &&
           std::memcmp(a.networks, b.networks, sizeof a.networks) == 0 &&
           std::memcmp(a.prefixes, b.prefixes, sizeof a.prefixes) == 0 &&
           std::memcmp(a.prefix_lengths, b.prefix_lengths, sizeof a.prefix_lengths) == 0 &&
           a.ping_dest == b.ping_dest && a.ping_dest_v6 == b.ping_dest_v6;
}

bool route_tables_equal(const route_table& previous, const route_table& next)
{
    if (previous.size() != next.size())
        return false;
    // Order does not matter: {A, B} equals {B, A}. Equal sizes and a one-way search are enough
    // because collect_best_routes lets no path into the new table twice.
    for (const route_info_record& n : next)
        if (std::none_of(previous.begin(), previous.end(),
                         [&](const route_info_record& p) { return route_records_equal(p, n); }))
            return false;
    return true;
}

bool send_route_info(const route_info_record* records, uint32_t bytes)
{
    driver_handle& drv = the_driver();
    if (!drv.is_open())
        return false;
    uint32_t out = 0;
    if (drv.ioctl(0x80002008, records, bytes, nullptr, 0, &out))
        return true;
    cl::trace_format(&cl::msg_tracer, "Error setting route info (%?)\n", win::get_last_error());
    return false;
}

}  // namespace velkond
