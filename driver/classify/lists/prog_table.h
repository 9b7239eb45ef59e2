// prog_table.h: the program table: ids of program image names, the bit sets
// of ids that filters and slots test, the connection-to-program maps fed by
// the user-mode process snapshots ("tcpview"), the foreground process id and
// the snapshot statistics.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/address/address.h"
#include "common/sync/mutex_auto.h"

namespace cl {
class sh_event;
class tracer;
}

// Fixed ids: 0 a connection whose program was not found, 1 "none", 2
// "routed"; id 3 is named "???" but never found by name.
inline constexpr uint32_t prog_id_unknown = 0;
inline constexpr uint32_t prog_id_none = 1;
inline constexpr uint32_t prog_id_routed = 2;
inline constexpr uint32_t prog_first_free_id = 4;

// Bits indexed by program id; starts with bit 0, clear. A condition matches
// a connection whose program id is nonzero and whose bit is set.
class prog_bit_set {
public:
    bool test(uint32_t id) const { return id < bit_count && (words[id / 64] >> (id % 64) & 1); }
    // Grows to id + 1 bits when needed.
    void set(uint32_t id);
    size_t size() const { return bit_count; }
    bool matches(uint32_t id) const { return id != prog_id_unknown && test(id); }

private:
    std::vector<uint64_t> words = std::vector<uint64_t>(1, 0);
    size_t bit_count = 1;
};

// One record of a process snapshot, as user mode writes it (572 bytes,
// little-endian; ports in network byte order).
inline constexpr uint32_t process_record_size = 572;
inline constexpr uint32_t snapshot_name_units = 260;   // the image name field, NUL or not
inline constexpr uint8_t snapshot_flag_statistics = 0x1;
inline constexpr uint8_t snapshot_flag_tcp = 0x2;
inline constexpr uint8_t snapshot_flag_new = 0x4;

// Key of a TCP connection or a UDP endpoint bound to one address (remote
// address and port zero); addresses in the 16-byte form, ports as on the
// wire (network byte order).
struct prog_con_key {
    cl::dual_ip_adr remote;
    cl::dual_ip_adr local;
    uint16_t remote_port = 0;
    uint16_t local_port = 0;
    friend auto operator<=>(const prog_con_key& a, const prog_con_key& b)
    {
        if (auto c = a.remote.b <=> b.remote.b; c != 0)
            return c;
        if (auto c = a.local.b <=> b.local.b; c != 0)
            return c;
        if (auto c = a.remote_port <=> b.remote_port; c != 0)
            return c;
        return a.local_port <=> b.local_port;
    }
    friend bool operator==(const prog_con_key&, const prog_con_key&) = default;
};

// The program and process of a connection; not found: program 0.
struct prog_owner {
    uint32_t prog_id = prog_id_unknown;
    uint32_t pid = 0;
    friend bool operator==(const prog_owner&, const prog_owner&) = default;
};

class prog_table {
public:
    prog_table();
    prog_table(const prog_table&) = delete;
    prog_table& operator=(const prog_table&) = delete;

    // The caller holds lock: the id of the name, a new one when unknown.
    uint32_t find_or_add(std::u16string_view name);
    // A copy of the name, or "unknown" for an id out of range; takes the lock
    // (names are added concurrently).
    std::u16string name_by_id(uint32_t id);
    // The caller holds lock: checks one name and sets its bit; the extension
    // warning goes to reply.
    void name_to_bit(std::u16string_view name, prog_bit_set& bits, cl::tracer* reply, bool star_allowed);
    // Takes the lock once for all names, in order.
    prog_bit_set set_to_bits(const std::set<std::u16string>& names, cl::tracer* reply, bool star_allowed);
    prog_bit_set list_to_bits(const std::vector<std::u16string>& names, cl::tracer* reply, bool star_allowed);

    // One delivery of snapshot records (whole records only).
    void update(const uint8_t* records, size_t count);
    // Lookups for the connection analysis and the TCP connection tracker.
    prog_owner find_udp(const cl::dual_ip_adr& local, uint16_t local_port);
    prog_owner find_tcp(const prog_con_key& key);

    // "prognames" and "tvstat".
    void print_names(cl::tracer* reply);
    void print_stats(cl::tracer* reply, uint64_t uptime_seconds);
    // "foreground_pid": stored only while detection is on.
    void set_foreground(int32_t pid, bool detection_on);
    size_t name_count();
    size_t map_entries();

    cl::lock_type lock{};   // everything below but the atomics and the plain values marked so

    // Set by the code that sets the snapshot event, atomically, unlocked.
    std::atomic<uint32_t> tcp_query_events{0};
    std::atomic<uint32_t> udp_query_events{0};
    // Counted up by every delivery once its records are in the maps: an
    // owner that was not found cannot be found before it moved.
    std::atomic<uint32_t> deliveries_applied{0};
    // Plain values written without the lock.
    cl::sh_event* snapshot_event = nullptr;   // "tcpview_event", stored by the driver's start
    std::atomic<int32_t> foreground_pid{-1};  // -1: none

private:
    std::map<std::u16string, uint32_t, std::less<>> name_map;
    std::vector<std::u16string> names;
    std::map<prog_con_key, prog_owner> tcp_map;
    std::map<prog_con_key, prog_owner> udp_address_map;
    std::map<uint16_t, prog_owner> udp_port_map;
    uint32_t snapshots_taken = 0;
    uint32_t tcp_tables_queried = 0;
    uint32_t udp_tables_queried = 0;
    uint32_t deliveries = 0;
    uint32_t tcp_records_applied = 0;
    uint32_t udp_records_applied = 0;
    uint32_t trigger_calls = 0;
    uint32_t delayed_calls = 0;
    uint32_t next_id = prog_first_free_id;
};

// The driver's one program table, from image load to unload.
prog_table& the_prog_table();

// The operations of the one table, by their names in the command language
// and the neighbouring subsystems.
uint32_t prog_table_find_or_add(std::u16string_view name);   // caller holds the table's lock
std::u16string program_name_by_id(uint32_t id);
void prog_name_to_bit(std::u16string_view name, prog_bit_set& bits, cl::tracer* reply, bool star_allowed);
prog_bit_set prog_set_to_bits(const std::set<std::u16string>& names, cl::tracer* reply, bool star_allowed);
prog_bit_set prog_list_to_bits(const std::vector<std::u16string>& names, cl::tracer* reply, bool star_allowed);
// The same for names read as narrow text (ANSI code page).
prog_bit_set prog_set_to_bits(const std::set<std::string>& names, cl::tracer* reply, bool star_allowed);
prog_bit_set prog_list_to_bits(const std::vector<std::string>& names, cl::tracer* reply, bool star_allowed);
void process_list_update(const uint8_t* records, size_t count);
void prognames_print(cl::tracer* reply);
void tvstat_print(cl::tracer* reply);
void foreground_pid_set(int32_t pid);
// Data callback of "tcpview": the caller's buffer at address, size bytes.
// A size that is not a whole number of records is refused.
void process_snapshot_callback(void* context, uint64_t address, uint32_t size);
