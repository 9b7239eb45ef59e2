// class_access.cpp: what the class sets read of the analysis layer's
// connection tables (declared in driver/classify/rules/analysis_access.h):
// the port's TCP session counts, the connection sweep of a forgotten class
// and the walks over the port's connections.
#include "driver/classify/rules/analysis_access.h"

#include "driver/analyze/ts_analyze.h"

uint32_t port_active_tcp(const port_analysis& port)
{
    uint32_t n = 0;
    for (const auto& [key, con] : port.tcp)
        n += con->state == tcp_state_open;
    return n;
}

uint32_t port_halfopen_tcp(const port_analysis& port)
{
    uint32_t n = 0;
    for (const auto& [key, con] : port.tcp)
        n += con->state == tcp_state_half_open;
    return n;
}

namespace {
void forget(xcb_base& c, traffic_class* cls)
{
    if (c.cls == cls)
        c.cls = nullptr;
    if (c.saved_cls == cls)
        c.saved_cls = nullptr;
}
}  // namespace

void cons_forget_class(port_analysis* port, traffic_class* cls)
{
    if (!port)
        return;
    for (auto& [key, con] : port->tcp)
        forget(*con, cls);
    for (auto& [key, con] : port->udp)
        forget(*con, cls);
}

const tcp_map& port_tcp_table(const port_analysis& port) { return port.tcp; }

void port_for_each_tcp(port_analysis& port, const std::function<void(tcp_con&)>& work)
{
    for (auto& [key, con] : port.tcp)
        work(*con);
}

void port_for_each_udp(port_analysis& port, const std::function<void(udp_con&)>& work)
{
    for (auto& [key, con] : port.udp)
        work(*con);
}
