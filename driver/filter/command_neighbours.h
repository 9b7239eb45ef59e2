// command_neighbours.h: thin stand-ins for what the command road calls of
// code not built yet: the port table with its ports and their chains (only
// the members the command road reads), the command handlers of the port and
// of the chain's layers, the classification and analysis listings, the
// round-trip tables and the writers of the binary replies. None of them knows a command word or writes a reply, and none
// keeps what it was asked: a test sees the calls through the neighbour
// observer. The binary replies answer as they do for a port without
// connections. The subsystem that builds the real operation removes its
// stand-in here.
#pragma once

#include <atomic>
#include <string>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/sync/mutex_auto.h"
#include "driver/analyze/ts_analyze.h"
#include "driver/filter/global_settings_neighbours.h"
#include "driver/filter/ndis_client.h"
#include "driver/filter/net_talker_layer_standin.h"
#include "driver/filter/port_chain.h"
#include "driver/filter/port_table.h"
#include "driver/filter/scheduler_layer_standin.h"
#include "driver/filter/wlimit_layer_standin.h"

namespace cl {
class cached_ini;
class serializer;
class tracer;
}
class global_settings;

// The line parameters and the pinger of a port until they are built: no
// command word is theirs and their settings are off.
class standin_layer {
public:
    bool command(const char16_t* text, cl::tracer* out);
    void shutdown() {}
};
class stat_keeper : public standin_layer {
public:
    uint32_t max_acked_tx_speed = 0;   // bit/s
    uint32_t max_rx_speed = 0;
    bool inhibit_bridged = false;
    bool net_talk = false;
    // Statistics displays switched by the port commands.
    uint8_t perf_display = 0;
    uint8_t window_display = 0;
    uint8_t header_counter = 0;
    cl::tracer* stats_tracer = nullptr;
    cl::tracer* class_tracer = nullptr;
    // The connection status text of the port (none without line data).
    std::string connection_status_json(uint32_t, bool, bool) const { return {}; }
};
class meta_pinger : public standin_layer {};

// Listings and switches of classification and analysis.
void dump_command(global_settings& settings, cl::tracer* out, const char16_t* cursor);

// The round-trip parameter tables of the regulator: the command that shows,
// sets and saves one, and its load from the ini file.
void rtt_tab_command(rtt_tab& table, const char16_t* cursor, cl::tracer* out, cl::cached_ini* ini,
                     std::u16string_view section, std::u16string_view name);
void rtt_tab_load(rtt_tab& table, cl::cached_ini* ini, std::u16string_view section, std::u16string_view name);

// Writers of the binary replies: a byte count, 0 when the buffer is too
// small, negative on failure. The hello reply is whole (8 bytes: magic and
// version); the connection table is written from the analysis layer's
// connection maps (a chain without one answers as a port without
// connections).
inline constexpr uint32_t bin_reply_magic = 0xF3BCC908;
inline constexpr uint32_t bin_reply_version = 1;
inline constexpr int32_t hello_reply_size = 8;
inline constexpr int32_t connection_table_header_size = 64;
int32_t hello_reply(uint8_t* buffer, int32_t length);
int32_t connection_table_reply(uint8_t* buffer, int32_t length, ts_analyze* tables, uint32_t max_acked_tx_speed,
                               uint32_t max_rx_speed, bool selector, uint32_t chain_number, int32_t next_port,
                               bool observer = false);
