// global_variables.cpp: the table of the global variables with their
// defaults, ranges, listed marks and scan formats, and the builders that
// turn its rows into handlers of the global table.
#include "driver/control/global_variables.h"

#include <memory>
#include <type_traits>

#include "common/trace/default_traces.h"
#include "driver/common/runtime.h"
#include "driver/control/global_settings.h"
#include "driver/control/var_handlers.h"
#include "driver/control/var_special_handlers.h"
#include "driver/control/var_table.h"

// The one variable defined here that is no member of the settings object. Its row therefore holds
// a plain bool pointer, which field_of returns unchanged, and its storage does not end with the
// settings object.
bool tcp_warn = false;

namespace {

using gs = global_settings;
using enum var_builder;
using enum var_kind;
// Readable names for the table's listed column; make hands them to the handler as 1 or 0. A row's
// minimum and maximum count only for the kinds built through make_limited. For the other kinds
// make_handler does not read them, so the zeros there are fillers and not a limit of zero.
constexpr bool listed = true, hidden = false;

// Registration order within a builder is row order.
const global_variable variables[] = {
    // name                     builder   handler              field                        default     min  max      listed  scan     notify / log
    {u"passthru",               core,     passthru,            &gs::passthru,               0,          0,   6,       listed, scan_k},
    {u"dump_tcp_data",          core,     flag,                &gs::dump_tcp_data,          0,          0,   0,       listed, scan_kk},
    {u"dump_udp_data",          core,     flag,                &gs::dump_udp_data,          1,          0,   0,       listed, scan_kk},
    {u"dump_framing",           core,     flag,                &gs::dump_framing,           0,          0,   0,       listed, scan_kk},
    {u"dump_ascii",             core,     flag,                &gs::dump_ascii,             1,          0,   0,       listed, scan_kk},
    {u"dump_relseq",            core,     flag,                &gs::dump_relseq,            0,          0,   0,       listed, scan_kk},
    {u"dump_sessions",          core,     dump_sessions,       &gs::dump_sessions,          0,          0,   5,       listed, scan_k},
    {u"func_trace",             core,     int_range,           &gs::func_trace,             0,          0,   4,       listed, scan_kk},
    {u"keep_ppinfo",            core,     boolean,             &gs::keep_ppinfo,            0,          0,   0,       hidden, scan_kk},
    {u"mcast_router",           core,     boolean,             &gs::mcast_router,           0,          0,   0,       listed, scan_kk},
    {u"dump_arp",               core,     boolean,             &gs::dump_arp,               0,          0,   0,       listed, scan_kk},
    {u"filter_fix",             core,     int_range,           &gs::filter_fix,             3,          0,   3,       listed, scan_kk},
    {u"max_queue_time",         core,     uint,                &gs::max_queue_time,         1000,       0,   0,       listed, scan_k},
    {u"latency",                core,     latency,             &gs::latency,                2,          1,   3,       listed, scan_kk},
    {u"global_counters",        core,     boolean,             &gs::global_counters,        0,          0,   0,       listed, scan_kk},
    {u"assert_crash_bugchecks", core,     assert_switch,       &rt::list_checks,            0,          0,   0,       hidden, scan_kk},
    {u"analyze_rtp",            core,     boolean,             &gs::analyze_rtp,            1,          0,   0,       listed, scan_kk},
    {u"rtp_trace",              core,     boolean,             &gs::rtp_trace,              0,          0,   0,       listed, scan_kk},
    {u"strict_rtp_check",       core,     boolean,             &gs::strict_rtp_check,       1,          0,   0,       listed, scan_kk},
    {u"prioritize_ssl",         core,     boolean,             &gs::prioritize_ssl,         1,          0,   0,       listed, scan_kk},
    {u"l7_detect",              core,     bool_notify,         &gs::l7_detect,              1,          0,   0,       listed, scan_kk,    2},
    {u"fg_detect",              core,     bool_notify,         &gs::fg_detect,              1,          0,   0,       listed, scan_kk,    2},
    {u"pinglog",                core,     boolean,             &gs::pinglog,                0,          0,   0,       listed, scan_kk},
    {u"fwlog",                  core,     boolean,             &gs::fwlog,                  1,          0,   0,       listed, scan_kk},
    {u"firewall",               core,     bool_notify,         &gs::firewall,               0,          0,   0,       listed, scan_kk,    2},
    {u"user1",                  core,     bool_notify,         &gs::user1,                  0,          0,   0,       listed, scan_kk,    2},
    {u"worker_threads",         core,     uint,                &gs::worker_threads,         0,          0,   0,       listed, scan_kk},
    {u"rx_shape",               core,     bool_notify,         &gs::rx_shape,               1,          0,   0,       listed, scan_kk,    3},
    {u"tx_shape",               core,     boolean,             &gs::tx_shape,               1,          0,   0,       listed, scan_kk},
    {u"shape",                  core,     bool_notify,         &gs::shape,                  1,          0,   0,       listed, scan_kk,    4},
    {u"traffic_stat",           core,     boolean,             &gs::traffic_stat,           1,          0,   0,       listed, scan_kk},
    {u"max_trace_size",         core,     log_size,            &gs::max_trace_size,         10485760,   0,   0,       listed, scan_kk,    0, var_log::trace},
    {u"max_dump_size",          core,     log_size,            &gs::max_dump_size,          10485760,   0,   0,       listed, scan_kk,    0, var_log::dump},
    {u"max_fwlog_size",         core,     log_size,            &gs::max_fwlog_size,         4194304,    0,   0,       listed, scan_kk,    0, var_log::fwlog},
    {u"max_pinglog_size",       core,     log_size,            &gs::max_pinglog_size,       1048576,    0,   0,       listed, scan_kk,    0, var_log::pinglog},
    {u"max_session_log_size",   core,     log_size,            &gs::max_session_log_size,   1048576,    0,   0,       listed, scan_kk,    0, var_log::session_log},
    {u"max_session_dump_size",  core,     u64,                 &gs::max_session_dump_size,  100000,     0,   0,       listed, scan_kk},
    {u"udp_timeout",            core,     uint,                &gs::udp_timeout,            10000,      0,   0,       listed, scan_k},
    {u"checksum_tcp",           core,     boolean,             &gs::checksum_tcp,           0,          0,   0,       hidden, scan_kk},
    {u"checksum_udp",           core,     boolean,             &gs::checksum_udp,           0,          0,   0,       hidden, scan_kk},
    {u"checksum_ip",            core,     boolean,             &gs::checksum_ip,            0,          0,   0,       hidden, scan_kk},
    {u"always_ping",            core,     boolean,             &gs::always_ping,            0,          0,   0,       hidden, scan_kk},
    {u"strong_weak_alpha",      core,     uint,                &gs::strong_weak_alpha,      90,         0,   0,       hidden, scan_kk},
    {u"strong_weak_diff",       core,     int_notify,          &gs::strong_weak_diff,       50000,      0,   0,       hidden, scan_kk,    5},
    {u"use_weak_rtt",           core,     boolean,             &gs::use_weak_rtt,           0,          0,   0,       hidden, scan_kk},
    {u"save_in_session",        core,     boolean,             &gs::save_in_session,        1,          0,   0,       listed, scan_kk},
    {u"dump_filtering",         core,     boolean,             &gs::dump_filtering,         0,          0,   0,       hidden, scan_kk},
    {u"log_sessions",           core,     boolean,             &gs::log_sessions,           0,          0,   0,       listed, scan_kk},
    {u"bulk_detect",            core,     boolean,             &gs::bulk_detect,            1,          0,   0,       listed, scan_kk},
    {u"resend_in_queue",        core,     boolean,             &gs::resend_in_queue,        0,          0,   0,       listed, scan_kk},
    {u"reg_id_default",         core,     uint_range,          &gs::reg_id_default,         3,          2,   3,       listed, scan_k},
    {u"self_limit",             core,     uint,                &gs::self_limit,             3000,       0,   0,       hidden, scan_kk},
    {u"max_cons",               core,     uint,                &gs::max_cons,               20000,      0,   0,       hidden, scan_kk},
    {u"max_halfopen_cons",      core,     uint,                &gs::max_halfopen_cons,      2000,       0,   0,       hidden, scan_kk},
    {u"net_talk_default",       core,     boolean,             &gs::net_talk_default,       1,          0,   0,       listed, scan_kk},
    {u"net_talk_port",          core,     ushort_range,        &gs::net_talk_port,          889,        1,   65535,   listed, scan_plain},
    {u"net_talk_bridged",       core,     boolean,             &gs::net_talk_bridged,       0,          0,   0,       hidden, scan_kk},
    {u"net_talk_inc",           core,     uint_range,          &gs::net_talk_inc,           100000,     0,   1000000, hidden, scan_k},
    {u"trace_flush",            core,     trace_flush,         &gs::trace_flush,            0,          0,   1,       hidden, scan_k},
    {u"dump_wshark",            core,     flag,                &gs::dump_wshark,            0,          0,   0,       listed, scan_kk},
    {u"vari_fixed_default",     core,     flag,                &gs::vari_fixed_default,     0,          0,   0,       listed, scan_kk},
    {u"tame_log",               core,     boolean,             &gs::tame_log,               1,          0,   0,       hidden, scan_kk},
    {u"temp_prios_max",         core,     uint,                &gs::temp_prios_max,         100,        0,   0,       hidden, scan_kk},
    {u"delay_ndis_completions", core,     boolean,             &gs::delay_ndis_completions, 0,          0,   0,       listed, scan_kk},
    {u"router_info",            core,     boolean,             &gs::router_info,            1,          0,   0,       listed, scan_kk},
    {u"router_stats",           core,     boolean,             &gs::router_stats,           1,          0,   0,       listed, scan_kk},
    {u"store_dns_names",        core,     boolean,             &gs::store_dns_names,        1,          0,   0,       listed, scan_kk},
    {u"patch_dns_ttl",          core,     uint,                &gs::patch_dns_ttl,          0,          0,   0,       listed, scan_kk},
    {u"raise_irql",             core,     boolean,             &gs::raise_irql,             1,          0,   0,       hidden, scan_kk},
    {u"send_usage_metadata",    core,     send_usage_metadata, &gs::send_usage_metadata,    0,          0,   1,       listed, scan_plain},
    {u"any_dns_adr",            core,     boolean,             &gs::any_dns_adr,            1,          0,   0,       hidden, scan_kk},
    {u"speed_detect",           core,     boolean,             &gs::speed_detect,           0,          0,   0,       hidden, scan_kk},
    {u"copy_oob",               core,     boolean,             &gs::copy_oob,               0,          0,   0,       hidden, scan_kk},
    {u"oob_bits",               core,     uint,                &gs::oob_bits,               4294967295, 0,   0,       hidden, scan_kk},
    {u"exclude_v4",             core,     ipv4,                &gs::exclude_v4,             0,          0,   0,       hidden, scan_kk},
    {u"exclude_v6",             core,     ipv6,                &gs::exclude_v6,             0,          0,   0,       hidden, scan_kk},
    {u"tcp_warn",               analysis, boolean,             &tcp_warn,                   0,          0,   0,       listed, scan_kk},
    {u"max_udp_cons",           analysis, uint,                &gs::max_udp_cons,           20000,      0,   0,       hidden, scan_kk},
    {u"net_talk_sender",        analysis, uint_range,          &gs::net_talk_sender,        3,          1,   3,       hidden, scan_kk},
    {u"handle_tsopt",           tcpfast,  boolean,             &gs::handle_tsopt,           0,          0,   0,       listed, scan_kk},
    {u"handle_mss",             tcpfast,  boolean,             &gs::handle_mss,             0,          0,   0,       listed, scan_kk},
    {u"expand_rwin",            rwin,     boolean,             &gs::expand_rwin,            1,          0,   0,       listed, scan_kk},
    {u"expand_rwin_log",        rwin,     boolean,             &gs::expand_rwin_log,        0,          0,   0,       hidden, scan_kk},
    {u"align_mss",              rwin,     boolean,             &gs::align_mss,              0,          0,   0,       hidden, scan_kk},
    {u"expand_rwin_min",        rwin,     uint,                &gs::expand_rwin_min,        0,          0,   0,       hidden, scan_kk},
    {u"expand_rwin_perc",       rwin,     uint_range,          &gs::expand_rwin_perc,       100,        100, 10000,   hidden, scan_k},
    {u"expand_rwin_add",        rwin,     uint,                &gs::expand_rwin_add,        0,          0,   0,       hidden, scan_kk},
    {u"max_expand_rwin_time",   rwin,     uint_range,          &gs::max_expand_rwin_time,   300,        10,  10000,   listed, scan_k},
    {u"expand_rwin_dest_time",  rwin,     uint_range,          &gs::expand_rwin_dest_time,  200,        10,  2000,    listed, scan_k},
};

// Turns a row's field into an address. The table is constant and knows no object, so most rows
// hold a pointer to member that is bound to the given settings here. T must be exactly the type of
// the field: asking for uint32_t on an int32_t member finds nothing and gives null, without any
// conversion. T must also be one of the variant's alternatives, or the code does not compile.
template <typename T>
T* field_of(global_settings& settings, const var_field& field)
{
    // get_if returns a pointer to the stored pointer to member, hence the two stars: one reads it
    // out of the variant, the other belongs to the member access.
    if (auto member = std::get_if<T global_settings::*>(&field))
        return &(settings.**member);
    // Only bool has a second form, a pointer to a variable outside the settings object, used by
    // the rows assert_crash_bugchecks and tcp_warn. The compile-time test keeps this branch out of
    // the other types, whose return type would not fit.
    if constexpr (std::is_same_v<T, bool>) {
        if (auto global = std::get_if<bool*>(&field))
            return *global;
    }
    // Reached when the row's kind asks for another type than its field has. make passes the null
    // on, so the mismatch shows as a missing handler at run time and not as a compile error.
    return nullptr;
}

// Finds the file trace whose size a log_size row limits. Four of the logs are members of the
// settings object, so their addresses hold for as long as that object lives; the main trace is a
// separate global object.
cl::file_trace* log_trace(global_settings& settings, var_log log)
{
    switch (log) {
    // Looked up once, while the row is being registered. The handler gets the pointer as it is at
    // that moment.
    case var_log::trace: return cl::default_file_trace.get();
    case var_log::dump: return &settings.dump_trace;
    case var_log::fwlog: return &settings.fwlog_trace;
    case var_log::pinglog: return &settings.pinglog_trace;
    case var_log::session_log: return &settings.session_log_trace;
    // The value for rows that have no log. Only log_size rows come here, and each of them names
    // one in its last column; a new row of that kind must do so too, or its handler gets a null
    // trace.
    case var_log::none: break;
    }
    return nullptr;
}

// A handler H over a field of type T: (field, listed, scan format, default,
// owner) and whatever H takes behind them. Null when the row's field has
// another type or the pool is exhausted.
template <typename H, typename T, typename... Extra>
std::unique_ptr<var_type_handler_base> make(global_settings& settings, const global_variable& v, Extra... extra)
{
    // The type check comes before the allocation, so a row that does not fit costs nothing and
    // leaves no half-built handler.
    T* field = field_of<T>(settings, v.field);
    if (!field)
        return nullptr;
    T def{};   // addresses default to all zero
    // This switch belongs to the runtime and already has a value when the variables are
    // registered. That value is taken as the default in place of the row's 0, so registering the
    // variable does not by itself switch the checks over.
    if (v.kind == assert_switch)
        def = *field;
    else if constexpr (std::is_arithmetic_v<T>)
        def = T(v.default_value);
    // The handler receives raw pointers to the field and to the settings object and owns neither.
    // Both must outlive it, which is why the settings destructor unregisters the rows first. The
    // extra arguments always come last, so a handler class needs its own parameters behind the
    // owner.
    return std::unique_ptr<var_type_handler_base>(
        new H(field, v.listed ? 1 : 0, v.scan_format, def, &settings, extra...));
}

// Adds the row's minimum and maximum, in that order, as the handler's last two arguments. Both are
// converted to the field's type without a check, so they must fit it: 65535 is the largest limit
// possible for net_talk_port, and 65536 would turn into 0.
template <typename H, typename T>
std::unique_ptr<var_type_handler_base> make_limited(global_settings& settings, const global_variable& v)
{
    return make<H, T>(settings, v, T(v.minimum), T(v.maximum));
}

// Chooses the handler class and the field type from the row's kind. The type written here and the
// type of the member in the row must agree, or the result is null. A new kind needs a case here,
// and its type must be one that var_field can hold.
std::unique_ptr<var_type_handler_base> make_handler(global_settings& settings, const global_variable& v)
{
    switch (v.kind) {
    // Both kinds build the same handler class. They differ only in make, which takes the default
    // of assert_switch from the live variable instead of the row.
    case boolean:
    case assert_switch: return make<var_type_ini_handler<bool>, bool>(settings, v);
    // No range reaches the handler for this kind. A row that needs limits must use uint_range;
    // filling in its minimum and maximum is not enough.
    case uint: return make<var_type_ini_handler<uint32_t>, uint32_t>(settings, v);
    case uint_range: return make_limited<var_type_ini_handler_limited<uint32_t>, uint32_t>(settings, v);
    case int_range: return make_limited<var_type_ini_handler_limited<int32_t>, int32_t>(settings, v);
    case ushort_range: return make_limited<var_type_ini_handler_limited<uint16_t>, uint16_t>(settings, v);
    case u64: return make<var_type_ini_handler<uint64_t>, uint64_t>(settings, v);
    // For the two address kinds the number columns of the row have no effect: the default is the
    // all-zero address.
    case ipv4: return make<var_type_ini_handler<cl::ip_adr>, cl::ip_adr>(settings, v);
    case ipv6: return make<var_type_ini_handler<cl::ipv6_adr>, cl::ipv6_adr>(settings, v);
    // The notify type from the row becomes the handler's last argument. The rows use 2 to 5, the
    // numbers listed at clients_notify_all: 2 for filters, as with firewall, 3 for the shaping
    // mode, 4 for the shape switch and 5 for the weak/strong reset.
    case bool_notify: return make<var_type_ini_creq_handler<bool>, bool>(settings, v, v.notify_type);
    case int_notify: return make<var_type_ini_creq_handler<int32_t>, int32_t>(settings, v, v.notify_type);
    // Same field type as the boolean rows but a different handler class, so the two kinds are not
    // interchangeable. All five inputs of compute_dump_option_bits are rows of this kind.
    case flag: return make<var_handler_flag, bool>(settings, v);
    // The size field is 64 bits wide and the handler also gets the log it applies to.
    // max_session_dump_size has no log of its own and is therefore a plain u64 row.
    case log_size: return make<var_handler_file_trace, uint64_t>(settings, v, log_trace(settings, v.log));
    case passthru: return make_limited<var_handler_passthru, int32_t>(settings, v);
    // The limits are narrowed to one byte here; the row's 0 to 5 fit.
    case dump_sessions: return make_limited<var_handler_dump_sessions, uint8_t>(settings, v);
    // Built without limits: the row's 1 and 3 are not passed on, so changing them in the table
    // does not change this handler. The same holds for the 0 and 1 in the rows of the next two
    // kinds.
    case latency: return make<var_handler_latency, uint32_t>(settings, v);
    case trace_flush: return make<var_handler_trace_flush, bool>(settings, v);
    case send_usage_metadata: return make<var_handler_send_usage_metadata, bool>(settings, v);
    }
    // Reached only by a kind that has no case above. The row then gets no handler, as with a field
    // of the wrong type.
    return nullptr;
}

// Walks the whole table and picks the rows of one builder, so rows of different builders may be
// mixed without changing the result. Across builders the order is set by the calls in the settings
// constructor: core first, then analysis, tcpfast and rwin.
void register_rows(global_settings& settings, var_builder builder)
{
    for (const global_variable& v : variables) {
        // The handler's ownership moves to the variable table. The result of make_handler is
        // handed over unchecked, so the null of a row that could not be built arrives there as
        // well.
        if (v.builder == builder)
            var_table_insert(settings.vars, v.name, make_handler(settings, v));
    }
}

// The counterpart of register_rows, with the same filter, so a builder takes back exactly the
// names it registered. It goes from the first row to the last, not in reverse.
void unregister_rows(global_settings& settings, var_builder builder)
{
    for (const global_variable& v : variables) {
        // Removal goes by name alone, so names must be unique across the builders; otherwise one
        // group could take out another's variable. The call is also made for a row whose handler
        // could not be built.
        if (v.builder == builder)
            var_table_remove(settings.vars, v.name);
    }
}

}  // namespace

// Gives read access to the rows of all four builders in this table. Variables registered by other
// units, such as those of the pinger, are not in it.
std::span<const global_variable> global_variable_table()
{
    // The span takes its length from the array, so an added row is included without a count to
    // maintain. The array is static, and the span may be kept.
    return variables;
}

// The first group the settings constructor registers, and by far the largest. Its log_size rows
// take the addresses of the log members, which are already built because the constructor's body
// runs after them.
void register_global_variables(global_settings& settings)
{
    register_rows(settings, core);
}

// Called from the settings destructor while the fields and logs still exist. It must stay paired
// with register_global_variables, as both select by the same builder value.
void unregister_global_variables(global_settings& settings)
{
    unregister_rows(settings, core);
}

// Registers three rows: tcp_warn, max_udp_cons and net_talk_sender. The first writes to the global
// bool above, the other two to members of the settings object.
void register_analyze_variables(global_settings& settings)
{
    register_rows(settings, analysis);
}

// Removes the handler of tcp_warn too, but not the variable itself, which can still be read
// afterwards.
void unregister_analyze_variables(global_settings& settings)
{
    unregister_rows(settings, analysis);
}

// Registers the eight rows from expand_rwin to expand_rwin_dest_time, as the constructor's last
// group. The percentage starts at its own minimum of 100, so it can only be raised.
void register_rwin_variables(global_settings& settings)
{
    register_rows(settings, rwin);
}

// Takes out the last group before the destructor clears what remains in the table.
void unregister_rwin_variables(global_settings& settings)
{
    unregister_rows(settings, rwin);
}

// The SYN rewriting layer's variables (handle_tsopt, handle_mss).
void tcpfast_settings_register(global_settings& settings)
{
    // Two bool rows, both off by default. The constructor calls this between the pinger's and the
    // window limiter's variables.
    register_rows(settings, tcpfast);
}

// The destructor calls this once, matching the one registration; both rows are removed by name.
void tcpfast_settings_unregister(global_settings& settings)
{
    unregister_rows(settings, tcpfast);
}
