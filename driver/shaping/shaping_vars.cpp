// shaping_vars.cpp: the global variables of the window limiter and the
// send-speed regulator (kept in global.ini [param]), registered with the
// global settings' construction and removed with their destruction.
#include "driver/control/global_settings_standin.h"

#include <memory>

#include "driver/control/global_settings.h"
#include "driver/control/var_handlers.h"
#include "driver/control/var_table.h"
#include "driver/shaping/ts_wlimit.h"
#include "driver/shaping/var_regulator.h"

namespace {

// Connects variable names to the fields that the window limiter and the regulator read. The
// register functions put one handler per name into the settings' variable table, each pointing at
// a field of the shared wlimit_vars or regulator_vars; the unregister functions take the same
// names out again through the two name lists.
constexpr int listed = 1, hidden = 0;

template <typename H, typename... A>
void add(var_table& t, const char16_t* name, A&&... args)
{
    // The table takes over ownership of the handler, so nothing here deletes it.
    var_table_insert(t, name, std::unique_ptr<var_type_handler_base>(new H(std::forward<A>(args)...)));
}

// These lists drive the removal. A name added to a register function must be added to its list
// too, or its handler stays behind after unregistering.
constexpr const char16_t* wlimit_names[] = {u"freeze_limwin", u"wlimit_debug"};
constexpr const char16_t* regulator_names[] = {u"tx_factor_start", u"tx_factor_max", u"tx_factor_factor",
                                               u"max_oversubs",    u"ping_thresh",   u"dist_exp",
                                               u"avoid_loss",      u"throttle_fast", u"value_decay",
                                               u"speed_decay"};

}  // namespace

void wlimit_settings_register(global_settings& s)
{
    wlimit_vars& v = the_wlimit_vars();
    add<var_type_ini_handler<bool>>(s.vars, u"freeze_limwin", &v.freeze_limwin, hidden, scan_kk, false, &s);
    // The last two arguments are the bounds, so this variable is kept within 0 to 3.
    add<var_type_ini_handler_limited<uint32_t>>(s.vars, u"wlimit_debug", &v.wlimit_debug, hidden, scan_k, 0u, &s, 0u,
                                                3u);
}

void wlimit_settings_unregister(global_settings& s)
{
    for (const char16_t* n : wlimit_names)
        var_table_remove(s.vars, n);
}

void regulator_settings_register(global_settings& s)
{
    using number = var_type_ini_handler<uint32_t>;
    using bounded = var_type_ini_handler_limited<uint32_t>;
    using flag = var_type_ini_handler<bool>;
    regulator_vars& r = the_regulator_vars();
    // The names avoid_loss and throttle_fast store into this structure, although they are
    // registered and removed with the regulator's names.
    wlimit_vars& w = the_wlimit_vars();
    add<number>(s.vars, u"tx_factor_start", &r.tx_factor_start, hidden, scan_k, 10'000u, &s);
    add<number>(s.vars, u"tx_factor_max", &r.tx_factor_max, hidden, scan_k, 50'000u, &s);
    add<number>(s.vars, u"tx_factor_factor", &r.tx_factor_factor, hidden, scan_k, 1'100'000u, &s);
    add<number>(s.vars, u"max_oversubs", &r.max_oversubs, hidden, scan_k, 50'000u, &s);
    add<bounded>(s.vars, u"ping_thresh", &r.ping_thresh, hidden, scan_k, 20u, &s, 1u, 100u);
    add<bounded>(s.vars, u"dist_exp", &r.dist_exp, hidden, scan_k, 16u, &s, 1u, 100u);
    // Read by the window limiter too.
    add<flag>(s.vars, u"avoid_loss", &w.avoid_loss, listed, scan_kk, true, &s);
    add<flag>(s.vars, u"throttle_fast", &w.throttle_fast, hidden, scan_kk, true, &s);
    // The starting value 999'000 lies just under the upper bound of 1'000'000; the lower bound is
    // 90'000.
    add<bounded>(s.vars, u"value_decay", &r.value_decay, hidden, scan_k, 999'000u, &s, 90'000u, 1'000'000u);
    add<flag>(s.vars, u"speed_decay", &r.speed_decay, hidden, scan_kk, false, &s);
}

void regulator_settings_unregister(global_settings& s)
{
    for (const char16_t* n : regulator_names)
        var_table_remove(s.vars, n);
}
