// command_neighbours.h: thin stand-ins for what the command road calls of
// code not built yet: the port table with its ports and their chains (only
// the members the command road reads), the command handlers of the port and
// of the chain's layers, the client commands, the classification and
// analysis listings, the round-trip tables and the writers of the binary
// replies. None of them knows a command word or writes a reply, and none
// keeps what it was asked: a test sees the calls through the neighbour
// observer. The binary replies answer as they do for a port without
// connections. The subsystem that builds the real operation removes its
// stand-in here.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/sync/mutex_auto.h"
#include "driver/filter/global_settings_neighbours.h"

namespace cl {
class cached_ini;
class serializer;
class tracer;
}
class global_settings;

// Layers and per-port objects whose command handlers a port's dispatcher
// asks; none knows a command word yet (true: not theirs).
class standin_layer {
public:
    bool command(const char16_t* text, cl::tracer* out);
};
class stat_keeper : public standin_layer {
public:
    uint32_t max_acked_tx_speed = 0;   // bit/s
    uint32_t max_rx_speed = 0;
};
class meta_pinger : public standin_layer {};
class ts_schedule : public standin_layer {};
class ts_analyze : public standin_layer {};
class ts_wlimit : public standin_layer {};
class ts_net_talker : public standin_layer {};

// A port's chain as the command road sees it. The real chain owns its
// layers; here whoever builds the chain keeps them alive while it is used.
struct port_chain {
    uint8_t shutting_down = 0;             // new commands are refused
    stat_keeper* keeper = nullptr;
    meta_pinger* pinger = nullptr;
    cl::serializer* serializer = nullptr;  // null: commands run directly
    ts_analyze* analyze = nullptr;
    ts_schedule* schedule = nullptr;
    ts_wlimit* wlimit = nullptr;
    ts_net_talker* net_talker = nullptr;
    uint32_t number = 0;                   // the port number of the command language
};

// A port: reference counted, with its chain (null until built) and the
// open flag of its shared statistics record.
struct ndis_client {
    std::atomic<uint32_t> refs{1};
    port_chain* chain = nullptr;
    bool is_port_open = true;
};

// The port table: ports in table order under a queued spin lock. Whoever
// adds a port removes it again before the port goes.
struct client_table {
    cl::lock_type lock{};
    std::vector<ndis_client*> ports;
};
extern client_table port_table;

// Caller holds the table's lock. The open port with a chain whose chain
// number is the number; without a number (-1), or when no port has it, the
// first open port with a chain; null when there is none.
ndis_client* client_find_by_port(int64_t number);
// Caller holds the table's lock: drops one reference.
void client_release(ndis_client* port);
// The chain number of the next open port after this one that has open
// connections; -1 (no analysis layer counts connections yet).
int32_t client_next_active_port(uint32_t chain_number);

// Port commands of a port's chain; true: not one of its words.
bool port_commands(port_chain& chain, const char16_t* text, cl::tracer* out);
// The client commands that need no port ("version", "ports", ...); asked
// first by the global handler; true: not one of its words.
bool client_commands(const char16_t* cursor, cl::tracer* out);

// Listings and switches of classification and analysis.
void dump_command(global_settings& settings, cl::tracer* out, const char16_t* cursor);

// The round-trip parameter tables of the regulator: the command that shows,
// sets and saves one, and its load from the ini file.
void rtt_tab_command(rtt_tab& table, const char16_t* cursor, cl::tracer* out, cl::cached_ini* ini,
                     std::u16string_view section, std::u16string_view name);
void rtt_tab_load(rtt_tab& table, cl::cached_ini* ini, std::u16string_view section, std::u16string_view name);

// Writers of the binary replies: a byte count, 0 when the buffer is too
// small, negative on failure. The hello reply is whole (8 bytes: magic and
// version); the connection table is its 64-byte header with no record and
// no string, as for a port without connections, until the analysis layer
// owns the connection maps.
inline constexpr uint32_t bin_reply_magic = 0xF3BCC908;
inline constexpr uint32_t bin_reply_version = 1;
inline constexpr int32_t hello_reply_size = 8;
inline constexpr int32_t connection_table_header_size = 64;
int32_t hello_reply(uint8_t* buffer, int32_t length);
int32_t connection_table_reply(uint8_t* buffer, int32_t length, ts_analyze* tables, uint32_t max_acked_tx_speed,
                               uint32_t max_rx_speed, bool selector, uint32_t chain_number, int32_t next_port);
