// line_vars.cpp: the line variables of a port and their handlers: what
// "set" lists, shows and assigns of the keeper, registered while the port
// has a data.ini section.
#include "driver/measure/line_vars.h"

#include <memory>

#include "common/format/format.h"
#include "common/format/value_text.h"
#include "common/text/scan_value.h"
#include "driver/control/chain_parts.h"
#include "driver/control/global_settings.h"
#include "driver/control/global_settings_standin.h"
#include "driver/control/var_table.h"
#include "driver/measure/bridged_flag.h"
#include "driver/measure/line_medium.h"
#include "driver/measure/stat_keeper.h"

namespace {

// Connects the names used by "set" to the fields of a keeper. Each handler keeps raw pointers into
// the keeper, so an assignment lands directly in the live field, and the rows must be removed
// before the keeper goes away. Most fields are plain values, while method, medium and regulator
// kind go through switching functions because other state has to follow them.
// stat_keeper_vars_setup registers or removes the whole set depending on the connection name. Two
// further variables belong to the global settings and have their own pair of functions.
bool word_is(const char16_t* p, std::u16string_view word)
{
    const char16_t* end = p;
    while (*end && *end != u' ' && *end != u'\t')
        ++end;
    return std::u16string_view(p, size_t(end - p)) == word;
}

// A number at the cursor under format; the cursor moves only past a number.
bool scan_number(const char16_t*& cursor, const char* format, uint64_t& out)
{
    bool overflow = false;
    const char16_t* end = cl::scan_value64(cursor, format, out, false, overflow);
    // An unmoved cursor is the sign that no number was found.
    if (end == cursor)
        return false;
    cursor = end;
    // An overflowing number has already moved the cursor here, yet still counts as a failure, so
    // callers must not use out.
    return !overflow;
}

// The index is the method number: "pppoe" is 1, "adaptive" 8, "vdsl" 12. Slot 0 stays empty
// because 0 means "no word matched" in the method parser. Another entry also needs the upper bound
// of 12 there raised.
constexpr std::u16string_view method_words[] = {u"",         u"pppoe",     u"pppoa_vc_mux",     u"isdn",
                                                u"pptp",     u"raw_ip",    u"pppoa_llc",        u"ip_over_aal5",
                                                u"adaptive", u"bridged_over_aal5", u"frame_count", u"cable_mixed",
                                                u"vdsl"};

}  // namespace

// The field holds a line rate. With the IP flag a copy is converted for display and the field
// stays as it is; without an estimator the line rate is shown unconverted.
std::u16string var_handler_speed::print(uint32_t flags)
{
    uint32_t v = *value;
    if ((flags & var_flag_ip) && keeper->estimator)
        v = keeper->estimator->line_to_ip_rate(dir, v, keeper->maxiplen);
    return cl::format(u"%?", v);
}

// The reverse of print: the field holds the number as typed and is replaced by the line rate. It
// must run once per assignment, since a second call would convert the converted value again.
void var_handler_speed::changed(uint32_t flags)
{
    if ((flags & var_flag_ip) && keeper->estimator)
        *value = keeper->estimator->ip_to_line_rate(dir, *value, keeper->maxiplen);
}

bool var_handler_vol::parse(const char16_t*& cursor, uint32_t)
{
    // Scanning into a local keeps the old volume when the input is rejected.
    uint64_t v = 0;
    if (!scan_number(cursor, scan_kk, v))
        return false;
    *value = v;
    return true;
}

std::u16string var_handler_vol::print(uint32_t)
{
    const std::u16string units = cl::format_units_w(*value, cl::units_no_blank | cl::units_digits(4));
    // The unit text is added in parentheses only if it is not empty and does not end in a blank;
    // otherwise the plain number stands alone.
    const std::u16string suffix = !units.empty() && units.back() == u' ' ? u"" : u" (" + units + u")";
    return cl::format(u"%?%?", *value, suffix);
}

bool var_handler_inf::parse(const char16_t*& cursor, uint32_t flags)
{
    // The whole word must match, so "info" is not taken as "inf" with a rest. This branch bypasses
    // the base parser and therefore calls changed itself.
    if (word_is(cursor, u"inf")) {
        cursor += 3;
        *value = no_limit;
        changed(flags);
        return true;
    }
    return var_type_handler<uint32_t>::parse(cursor, flags);
}

std::u16string var_handler_inf::print(uint32_t)
{
    // Prints the marker as the same word that parse accepts, so shown text can be typed back in.
    return *value == no_limit ? std::u16string(u"inf") : cl::format(u"%?", *value);
}

var_handler_medium::var_handler_medium(stat_keeper* keeper)
    : var_type_handler<int32_t>(&keeper->medium, 1, scan_k), keeper(keeper)
{
}

bool var_handler_medium::parse(const char16_t*& cursor, uint32_t)
{
    // Parsing works on a copy, so a rejected text leaves the medium untouched.
    int32_t m = keeper->medium;
    if (!medium_parse(cursor, m))
        return false;
    // The medium has to be stored first: the method selection gets only the keeper and no separate
    // medium.
    keeper->medium = m;
    medium_select_method(*keeper);
    return true;
}

std::u16string var_handler_medium::print(uint32_t)
{
    return cl::format(u"%? (%?)", medium_name(keeper->medium), keeper->medium);
}

std::u16string var_handler_medium::help()
{
    return cl::format(u"%?", medium_help);
}

// Takes either a method word or its number, so "pptp" and "4" select the same method. The result
// is that of method_switch, so a refused switch is reported like a bad value although the cursor
// has moved.
bool var_handler_method::parse(const char16_t*& cursor, uint32_t)
{
    const char16_t* end = cursor;
    while (*end && *end != u' ' && *end != u'\t')
        ++end;
    const std::u16string_view word(cursor, size_t(end - cursor));
    uint64_t m = 0;
    // The search starts at 1 to pass over the empty slot.
    for (uint32_t i = 1; i < std::size(method_words); ++i)
        if (method_words[i] == word)
            m = i;
    if (m != 0) {
        // The cursor passes the word only after a match; otherwise the number scan starts from the
        // same place.
        cursor = end;
    } else if (!scan_number(cursor, scan_kk, m) || m < 1 || m > 12) {
        return false;
    }
    return method_switch(*keeper, uint32_t(m), 0, 3);
}

std::u16string var_handler_method::print(uint32_t)
{
    return cl::format(u"%? (%?)", estimator_method_name(keeper->method()), keeper->method());
}

std::u16string var_handler_method::help()
{
    return cl::format(u"%?", method_help);
}

// Only kinds 2 and 3 are accepted. The field reg_id is not written here, as changing the kind is
// left to regulator_switch.
bool var_handler_reg_id::parse(const char16_t*& cursor, uint32_t)
{
    uint64_t kind = 0;
    if (!scan_number(cursor, scan_kk, kind) || (kind != 2 && kind != 3))
        return false;
    return regulator_switch(*keeper, uint32_t(kind), true, "set command");
}

std::u16string var_handler_reg_id::print(uint32_t)
{
    return cl::format(u"%?", keeper->reg_id);
}

// Typed in milliseconds and stored in microseconds: 250 becomes 250,000. The upper bound keeps the
// product within 32 bits, at most 33,554,000.
bool var_handler_avg_time::parse(const char16_t*& cursor, uint32_t)
{
    uint64_t ms = 0;
    if (!scan_number(cursor, scan_k, ms) || ms < 1 || ms > 33554)
        return false;
    *value = uint32_t(ms * 1000);
    return true;
}

std::u16string var_handler_avg_time::print(uint32_t)
{
    // Back to milliseconds, dropping any remainder: a stored 1,500 prints as 1.
    return cl::format(u"%?", *value / 1000);
}

void var_handler_inhibit_bridged::changed(uint32_t)
{
    // The keeper's own flag is already set at this point; this carries it into the shared block,
    // if there was one at registration.
    if (block)
        update_bridged_flag(*block, *value);
}

std::u16string var_handler_inhibit_bridged::print(uint32_t)
{
    return *value ? u"1" : u"0";
}

void var_handler_perf::changed(uint32_t)
{
    // Switching off clears the pointer to null rather than leaving it at the trace.
    if (sink)
        *sink = *value ? target : nullptr;
}

namespace {

// Creates the handler and hands its ownership to the table through the unique_ptr; only the
// handler is owned, not the fields it points to.
template <typename H, typename... A>
void add(var_table& t, const char16_t* name, A&&... args)
{
    var_table_insert(t, name, std::unique_ptr<var_type_handler_base>(new H(std::forward<A>(args)...)));
}

// Rows in registration order; the handlers that need more than a value
// pointer are made by hand below.
constexpr const char16_t* plain_names[] = {
    u"reg_id", u"method", u"mindelay", u"maxdelay", u"maxrx", u"maxtxacked", u"maxtxraw", u"curr_max_rx",
    u"curr_max_tx", u"volrx", u"voltxraw", u"voltxacked", u"vollso", u"volrsc", u"time_used",
    u"time_used_authoritative", u"maxiplen", u"ping_cnt", u"pong_cnt", u"avg_time", u"inhibit_bridged", u"medium",
    u"rx_limit", u"tx_limit", u"burst_cnt", u"high_diff_cnt", u"low_diff_cnt", u"variance", u"vari_fixed",
    u"tcp_cons", u"udp_cons", u"net_talk", u"net_talk_bcast", u"unacked_thresh", u"dump_unacked", u"perf", u"wperf",
    u"select_max_ip_dest", u"select_max_ip_len", u"select_ip_overhead", u"select_ip_overhead_cnt",
};

}  // namespace

void stat_keeper_vars_register(stat_keeper* keeper)
{
    // The table belongs to the port's chain, so a keeper without one has nowhere to register.
    if (!keeper || !keeper->chain)
        return;
    stat_keeper& k = *keeper;
    var_table& t = keeper->chain->variables;
    using u32 = var_type_handler<uint32_t>;
    using u64 = var_type_handler<uint64_t>;
    using flag = var_type_handler<bool>;
    add<var_handler_reg_id>(t, u"reg_id", &k);
    add<var_handler_method>(t, u"method", &k);
    add<u32>(t, u"mindelay", &k.mindelay, 1, scan_k);
    add<u32>(t, u"maxdelay", &k.maxdelay, 1, scan_k);
    add<var_handler_speed>(t, u"maxrx", &k.maxrx, &k, 1);
    add<var_handler_speed>(t, u"maxtxacked", &k.maxtxacked, &k, 0);
    add<var_handler_speed>(t, u"maxtxraw", &k.maxtxraw, &k, 0);
    add<var_handler_speed>(t, u"curr_max_rx", &k.curr_max_rx, &k, 1);
    add<var_handler_speed>(t, u"curr_max_tx", &k.curr_max_tx, &k, 0);
    add<var_handler_vol>(t, u"volrx", &k.volrx);
    add<var_handler_vol>(t, u"voltxraw", &k.voltxraw);
    add<var_handler_vol>(t, u"voltxacked", &k.voltxacked);
    add<var_handler_vol>(t, u"vollso", &k.vollso);
    add<var_handler_vol>(t, u"volrsc", &k.volrsc);
    add<u64>(t, u"time_used", &k.time_used, 1, scan_k);
    add<flag>(t, u"time_used_authoritative", &k.time_used_authoritative, 0, scan_k);
    add<u32>(t, u"maxiplen", &k.maxiplen, 1, scan_k);
    add<u32>(t, u"ping_cnt", &k.ping_cnt, 1, scan_k);
    add<u32>(t, u"pong_cnt", &k.pong_cnt, 1, scan_k);
    add<var_handler_avg_time>(t, u"avg_time", &k.avg_time);
    // The block pointer is copied into the handler now. If the keeper gets another block later,
    // the variables must be registered again for the handler to see it.
    add<var_handler_inhibit_bridged>(t, u"inhibit_bridged", &k.inhibit_bridged, k.shared_stats);
    add<var_handler_medium>(t, u"medium", &k);
    add<var_handler_inf>(t, u"rx_limit", &k.rx_limit);
    add<var_handler_inf>(t, u"tx_limit", &k.tx_limit);
    add<u32>(t, u"burst_cnt", &k.burst_cnt, 1, scan_k);
    add<u32>(t, u"high_diff_cnt", &k.high_diff_cnt, 1, scan_k);
    add<u32>(t, u"low_diff_cnt", &k.low_diff_cnt, 1, scan_k);
    add<u32>(t, u"variance", &k.variance, 1, scan_kk);
    add<flag>(t, u"vari_fixed", &k.vari_fixed, 1, scan_kk);
    add<u64>(t, u"tcp_cons", &k.tcp_cons, 1, scan_kk);
    add<u64>(t, u"udp_cons", &k.udp_cons, 1, scan_kk);
    add<flag>(t, u"net_talk", &k.net_talk, 1, scan_kk);
    add<var_type_handler<cl::ip_adr>>(t, u"net_talk_bcast", &k.net_talk_bcast, 1, scan_plain);
    if (global_settings* gs = the_global_settings()) {
        // Kept in the global settings file: the TCP tracking reads them.
        add<var_type_ini_handler_limited<uint32_t>>(t, u"unacked_thresh", &k.unacked_thresh, 0, "%#k", 4u, gs, 3u,
                                                    0xFFFFFFFFu);
        add<var_type_ini_handler<bool>>(t, u"dump_unacked", &k.dump_unacked, 0, scan_kk, false, gs);
    }
    add<var_handler_perf>(t, u"perf", &k.perf, &k.perf_sink, k.perf_trace);
    add<var_handler_perf>(t, u"wperf", &k.wperf, k.wperf_slot, k.perf_trace);
    add<var_type_handler<cl::dual_ip_adr>>(t, u"select_max_ip_dest", &k.select_max_ip_dest, 0, scan_plain);
    add<u32>(t, u"select_max_ip_len", &k.select_max_ip_len, 0, scan_kk);
    add<u64>(t, u"select_ip_overhead", &k.select_ip_overhead, 0, scan_kk);
    add<u32>(t, u"select_ip_overhead_cnt", &k.select_ip_overhead_cnt, 0, scan_kk);
    // The regulator adds variables of its own, which plain_names does not cover.
    if (k.regulator)
        k.regulator->register_vars(t);
}

void stat_keeper_vars_unregister(stat_keeper* keeper)
{
    if (!keeper || !keeper->chain)
        return;
    var_table& t = keeper->chain->variables;
    // The regulator removes its own rows, so it must still be attached to the keeper when this
    // runs.
    if (keeper->regulator)
        keeper->regulator->unregister_vars(t);
    // A name registered above but absent from plain_names would stay in the table with a pointer
    // into the keeper. Rows that were never added, such as the two that need global settings, are
    // passed to the removal as well.
    for (const char16_t* name : plain_names)
        var_table_remove(t, name);
    // Names of an older layout that nothing registers any more.
    var_table_remove(t, u"maxrxmss");
    var_table_remove(t, u"maxtxmss");
}

void stat_keeper_vars_setup(stat_keeper* keeper)
{
    if (!keeper)
        return;
    // An empty connection name means the port has no section to keep values in, so its variables
    // disappear from "set".
    if (keeper->conn_name().empty())
        stat_keeper_vars_unregister(keeper);
    else
        stat_keeper_vars_register(keeper);
}

// These rows live in the settings' own table and point into the same object. vari_trace makes the
// recomputation after trimming ping samples write its findings to the analysis trace.
void stat_keeper_settings_register(global_settings& settings)
{
    add<var_type_ini_handler<bool>>(settings.vars, u"vari_trace", &settings.vari_trace, 1, scan_kk, false, &settings);
    add<var_type_ini_handler_limited<uint32_t>>(settings.vars, u"timer_dev_factor", &settings.timer_dev_factor, 0,
                                                scan_k, 100u, &settings, 0u, 1000u);
}

// Must name the same variables as the registration above.
void stat_keeper_settings_unregister(global_settings& settings)
{
    var_table_remove(settings.vars, u"vari_trace");
    var_table_remove(settings.vars, u"timer_dev_factor");
}
