// pinger_vars.cpp: the pinger's global variables (kept in global.ini):
// which pinger families may be used, whether the current pinger is kept,
// the burst switches and the TTL bounds.
#include "driver/control/global_settings_standin.h"

#include <memory>

#include "driver/control/global_settings.h"
#include "driver/control/var_handlers.h"
#include "driver/control/var_table.h"
#include "driver/measure/pinger.h"

namespace {

constexpr int listed = 1, hidden = 0;

template <typename H, typename... A>
void add(var_table& t, const char16_t* name, A&&... args)
{
    var_table_insert(t, name, std::unique_ptr<var_type_handler_base>(new H(std::forward<A>(args)...)));
}

constexpr const char16_t* names[] = {u"ping_icmp", u"ping_udp", u"ping_fixed", u"burst_debug", u"auto_burst",
                                     u"min_hops", u"max_hops", u"balloon_no_pings"};

}  // namespace

void pinger_settings_register(global_settings& s)
{
    using flag = var_type_ini_handler<bool>;
    using bounded = var_type_ini_handler_limited<uint32_t>;
    pinger_globals& v = pinger_vars;
    add<flag>(s.vars, u"ping_icmp", &v.ping_icmp, hidden, scan_kk, true, &s);
    add<flag>(s.vars, u"ping_udp", &v.ping_udp, hidden, scan_kk, true, &s);
    add<flag>(s.vars, u"ping_fixed", &v.ping_fixed, listed, scan_kk, false, &s);
    add<flag>(s.vars, u"burst_debug", &v.burst_debug, hidden, scan_kk, false, &s);
    add<flag>(s.vars, u"auto_burst", &v.auto_burst, listed, scan_kk, true, &s);
    add<bounded>(s.vars, u"min_hops", &v.min_hops, hidden, scan_k, 1u, &s, 1u, 8u);
    add<bounded>(s.vars, u"max_hops", &v.max_hops, hidden, scan_k, 24u, &s, 8u, 24u);
    // Read by the pinger's blocked-ping report; no other part registers it.
    add<flag>(s.vars, u"balloon_no_pings", &v.balloon_no_pings, listed, scan_kk, false, &s);
}

void pinger_settings_unregister(global_settings& s)
{
    for (const char16_t* n : names)
        var_table_remove(s.vars, n);
}
