// connection_table.h: the PC's TCP and UDP endpoints with their owning
// programs: the reader that keeps its previous reading, the records handed to
// the driver, the console listing and the JSON list of the web status server.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/address/address.h"

namespace velkond {

// One endpoint as the driver takes it; every offset is part of that format.
struct connection_record {
    cl::dual_ip_adr local;
    uint32_t local_port;    // network order in its first two bytes
    cl::dual_ip_adr remote;
    uint32_t remote_port;
    uint32_t process_id;
    uint32_t state;         // the TCP state (1 closed .. 12 delete-TCB); 0 for UDP
    char16_t name[260];     // the program's file name or "(pid)", NUL-terminated
    uint8_t flags;
    uint8_t padding[3];
};
static_assert(sizeof(connection_record) == 572 && offsetof(connection_record, remote) == 20 &&
              offsetof(connection_record, process_id) == 40 && offsetof(connection_record, name) == 48 &&
              offsetof(connection_record, flags) == 568);

inline constexpr uint8_t record_trailing = 0x01, record_tcp = 0x02, record_new = 0x04, record_named = 0x10;
inline constexpr uint32_t tcp_state_listening = 2, tcp_state_established = 5;

// The extended table calls, as the reader makes them (tests put their own).
using extended_table_fn = uint32_t(void* table, uint32_t* size, bool order, uint32_t family, uint32_t table_class,
                                   uint32_t reserved);

class connection_table {
public:
    connection_table();

    static constexpr uint32_t tries = 4;
    static constexpr uint32_t growth_divisor = 4;

    // The last reading: its connection records, then the trailing record.
    std::vector<connection_record> result;
    size_t count = 0;

    extended_table_fn* tcp_table;
    extended_table_fn* udp_table;

    std::atomic<uint32_t> event_signals{0}, delayed_readings{0};

private:
    friend bool get_connections(connection_table& table);
    void read_table(bool tcp, bool v6);
    void merge_previous();
    void name_records();
    bool lookup(uint32_t process_id, std::u16string& name);

    std::mutex lock;
    std::vector<connection_record> current, previous;
    std::map<uint32_t, std::u16string> names;
    uint32_t snapshots = 0, tcp_calls = 0, udp_calls = 0;
    bool snapshot_taken = false, snapshot_complete = true;
};

// One reading (the result replaced); true when it found a connection.
bool get_connections(connection_table& table);
// The text table on standard output; nothing without connections.
void print_connections();
// The established TCP connections with a remote address as a JSON list.
std::string tcpview_json();

// The driver's feed: the event job on "fast" that "tcpview_event" triggers,
// the 50 ms follow-up that reads the library's table and hands it over.
void arm_connection_table_job();
void cancel_connection_table_jobs();
void tcpview_trigger();
void tcpview_deliver();
connection_table& library_connection_table();

}  // namespace velkond
