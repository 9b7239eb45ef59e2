// global_variables.h: the driver's global variables as data (name, builder,
// handler kind, field, default, range, listed mark, scan format), and the
// builders that register them in the global table and remove them again.
#pragma once

#include <cstdint>
#include <span>
#include <variant>

#include "common/address/address.h"

class global_settings;

// Who registers a variable.
enum class var_builder : uint8_t { core, analysis, rwin, tcpfast };

// The handler a variable gets.
enum class var_kind : uint8_t {
    boolean,               // var_type_ini_handler<bool>
    uint,                  // var_type_ini_handler<unsigned int>
    uint_range,            // var_type_ini_handler_limited<unsigned int>
    int_range,             // var_type_ini_handler_limited<int>
    ushort_range,          // var_type_ini_handler_limited<unsigned short>
    u64,                   // var_type_ini_handler<unsigned __int64>
    ipv4,                  // var_type_ini_handler<cl::ip_adr>
    ipv6,                  // var_type_ini_handler<cl::ipv6_adr>
    bool_notify,           // var_type_ini_creq_handler<bool>
    int_notify,            // var_type_ini_creq_handler<int>
    flag,                  // var_handler_flag
    log_size,              // var_handler_file_trace
    passthru,              // var_handler_passthru
    dump_sessions,         // var_handler_dump_sessions
    latency,               // var_handler_latency
    trace_flush,           // var_handler_trace_flush
    send_usage_metadata,   // var_handler_send_usage_metadata
    assert_switch,         // bool; its default is the switch's value at registration
};

// The log whose size limit a log_size variable is.
enum class var_log : uint8_t { none, trace, dump, fwlog, pinglog, session_log };

// The variable: a field of the global settings object, or a global of its own.
using var_field =
    std::variant<bool global_settings::*, uint8_t global_settings::*, uint16_t global_settings::*,
                 int32_t global_settings::*, uint32_t global_settings::*, uint64_t global_settings::*,
                 cl::ip_adr global_settings::*, cl::ipv6_adr global_settings::*, bool*>;

struct global_variable {
    const char16_t* name;
    var_builder builder;
    var_kind kind;
    var_field field;
    int64_t default_value;        // addresses: all zero
    int64_t minimum, maximum;     // range kinds; inclusive
    bool listed;
    const char* scan_format;
    int notify_type = 0;          // notify kinds
    var_log log = var_log::none;  // log_size
};

// Every global variable of these builders, in registration order.
std::span<const global_variable> global_variable_table();

// Warnings about odd TCP segments; a global of its own.
extern bool tcp_warn;

void register_global_variables(global_settings& settings);
void unregister_global_variables(global_settings& settings);
void register_analyze_variables(global_settings& settings);
void unregister_analyze_variables(global_settings& settings);
void register_rwin_variables(global_settings& settings);
void unregister_rwin_variables(global_settings& settings);
void tcpfast_settings_register(global_settings& settings);
void tcpfast_settings_unregister(global_settings& settings);
