// daily_stats.h: the traffic of all ports per local calendar day (by program,
// by protocol group, by budget and in total; sent and received), its
// monthly usage logs (logs\YYYY-MM.ini in the program-data folder) and the
// map that owns the day records and the open month files.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/sync/mutex_auto.h"
#include "common/timer/base_timer.h"
#include "platform/nt/dispatcher.h"

namespace cl {
class cached_ini;
class base_timer;
}
struct ts_info;

inline constexpr int daily_protocol_count = 60;   // protocol statistics indexes
inline constexpr int daily_budget_count = 10;

// Marks in a connection's prog_flags (bits 0 and 1 belong to the program
// lookup): its bytes counted under protocol id 0 moved to its recognised
// protocol, and those counted under program 0 to its program.
inline constexpr uint8_t prog_flag_protocol_moved = 0x40;
inline constexpr uint8_t prog_flag_program_moved = 0x80;

// One direction of a day. Signed: a move between protocols or programs may
// take more from an entry of the current day than the day gave it.
struct direction_counters {
    std::array<int64_t, daily_protocol_count> protocols{};   // analysed IP bytes
    std::vector<int64_t> programs;                          // by program id, grown on demand
    std::array<int64_t, daily_budget_count> budgets{};       // analysed IP bytes
    std::array<int64_t, daily_budget_count> budgets_frag{};  // total wire bytes
    int64_t total = 0;                                      // analysed IP bytes
    int64_t total_frag = 0;                                 // total wire bytes
};

// One open monthly log; references and the map are guarded by the month lock.
struct month_file {
    int32_t references = 0;
    uint32_t month_key = 0;   // day key with the day cleared
    std::unique_ptr<cl::cached_ini> ini;
};

struct daily_traffic_stats {
    direction_counters sent;       // direction bit 0
    direction_counters received;   // direction bit 1
    cl::lock_type lock{};          // guards the counters
    std::u16string date_text;      // "2024-05-07"
    cl::timer_handle load_job{nullptr};
    std::atomic<month_file*> month{nullptr};   // set by the load; null until loaded
    int32_t references = 0;        // under the day lock
    uint32_t day_key = 0;          // high word of the packed local time, hour and minute cleared

    direction_counters& direction(int d) { return d ? received : sent; }
};

// The current local day's record, created (its load started) when missing;
// one more reference. The analysis layer of every port holds one.
daily_traffic_stats* daily_stats_current();
// From the periodic step of a port: moves the holder to the new day's record
// once the local date changed; the old record is flushed when its last
// holder has left.
void daily_stats_day_check(daily_traffic_stats*& holder);
// Drops one reference (null: nothing).
void daily_stats_release(daily_traffic_stats* record);
// Reads the day's sections of the monthly log into the record; above
// PASSIVE_LEVEL it defers itself to the driver's passive timer.
void daily_traffic_stats_load(daily_traffic_stats* record);
// Writes the day's sections into the cached log (loading first; a record
// that cannot be loaded yet is not written) and arms its write-back.
void stats_log_write(daily_traffic_stats* record);
// A holder's last write: cancels the pending load, writes, flushes the map.
void daily_stats_close(daily_traffic_stats* record);

// The day's half of a packet's accounting, under the record's lock: moves of
// a connection's earlier bytes to its recognised protocol and program, then
// the packet in its direction. budget_index: 0..9 or negative for none.
void daily_stats_account(daily_traffic_stats* record, const ts_info& info, int budget_index);
// Bytes a port counted in one direction (0 sent, 1 received) before its
// budget was known, given to the budget: analysed IP bytes and total wire
// bytes.
void daily_stats_add_budget(daily_traffic_stats* record, int dir, int32_t budget_index, uint64_t ip_bytes,
                            uint64_t wire_bytes);

// "2024-05-07" of a day key; "logs\2024-05.ini" below the directory of a
// day (or month) key.
std::u16string day_text(uint32_t day_key);
std::u16string month_log_path(std::u16string_view directory, uint32_t key);
// A log value: blanks, optional "-", decimal digits (none give 0), blanks,
// the second number the same way; what follows is ignored. Overlong digit
// runs wrap rather than overflow.
void parse_counter_pair(std::u16string_view text, int64_t& first, int64_t& second);
// The statistics index of a layer-7 protocol id (ids that share a name
// share an index), the name of an index, and the index of a name (any case;
// -1 for none).
int protocol_stat_index(int l7_id);
std::u16string protocol_stat_name(int index);
int protocol_stat_index_of(std::u16string_view name);
// Reads the day's sections of an ini into the record (the load's work;
// the caller holds neither lock).
void daily_stats_read_sections(daily_traffic_stats& record, cl::cached_ini& ini);

class stat_files_map {
public:
    stat_files_map();
    // The month's entry with one more reference, its file opened (and read)
    // when it is new; null without a program-data directory. PASSIVE_LEVEL.
    month_file* file_for_month(uint32_t day_key);
    // One reference less; the last one closes the file (its pending changes
    // written back). PASSIVE_LEVEL.
    void release_month(month_file* entry);
    // Writes and frees the records nobody holds and closes their month
    // files; nothing above PASSIVE_LEVEL, nothing while another flush runs.
    void flush();
    // Puts the flush on the driver's passive timer (at once without a timer
    // when the caller runs at PASSIVE_LEVEL).
    void schedule_flush();

    cl::lock_type month_lock{};
    std::map<uint32_t, std::unique_ptr<month_file>> months;
    cl::lock_type day_lock{};
    std::map<uint32_t, daily_traffic_stats*> days;
    cl::timer_handle flush_job{nullptr};
    // Now caches: the packed local date/time (high word) and the statistics
    // slot (µs clock >> 20) it was taken in; one for new records, one for
    // the day checks. Under the day lock.
    struct now_cache {
        uint32_t high = 0;
        uint64_t slot = 0;
        bool taken = false;
    };
    now_cache now_current, now_check;
    bool flushing = false;
    // Opening and closing month files wait here one at a time, so that a
    // file is never read while its last changes are still on their way out.
    nt::kevent file_gate;
};

stat_files_map& the_stat_files_map();
// The driver's unload: the map's flush once more.
void stat_files_flush();
// Where the logs go: the driver's program-data directory; tests may set
// another (empty restores the driver's).
std::u16string stat_files_directory();
void set_stat_files_directory(std::u16string_view directory);
// The timer the deferred loads and the flushes run on: the driver's "slow"
// timer (null while it is not built).
cl::base_timer* stat_files_timer();
