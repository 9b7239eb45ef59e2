// budgets.h: the driver's ten budgets (monthly allowances of volume and
// connection time shared by all ports), each port's budget session, the
// per-packet accounting into them, their data.ini sections and their command
// words.
#pragma once

#include <cstdint>
#include <string>

#include "common/sync/mutex_auto.h"
#include "common/time/packed_time.h"

namespace cl {
class cached_ini;
class tracer;
}
struct ts_info;
struct daily_traffic_stats;

inline constexpr int budget_count = 10;

// Session index values besides 0..9.
inline constexpr int32_t budget_unread = -2;   // the port's data section is not read yet
inline constexpr int32_t budget_none = -1;

struct budget_rec {
    cl::packed_time next_reset;   // always 00:00:00 local time of a day
    int64_t volume_used = 0;      // bytes
    int64_t volume_limit = 0;     // bytes; 0 no limit
    int32_t time_used = 0;        // seconds
    int32_t time_limit = 0;       // seconds; 0 no limit
    uint32_t reset_day = 0;       // 1..31
    int32_t active_sessions = 0;
    uint32_t time_base = 0;       // millisecond tick: start of the time not yet in time_used
    uint32_t last_reset = 0;      // local time as seconds since 1970, counted as if UTC
    bool hard_limit = false;
    bool loaded = false;
    bool exhausted = false;       // read without the lock on the packet path
    bool dirty = false;           // written at the next save even with zero usage
};

// The ten budgets; one lock guards them all.
struct budget_table {
    budget_rec recs[budget_count];
    cl::lock_type lock{};
};
budget_table& the_budget_table();

// One per port, owned by the port's analysis layer.
struct budget_session {
    // Counted while the index is unread: analysed IP bytes sent, received,
    // total wire bytes sent, received.
    uint64_t pre_bind[4] = {};
    uint32_t connect_tick = 0;             // ms
    int32_t budget_index = budget_none;    // -2 unread, -1 none, 0..9
    bool active = false;                   // counted in its budget's active sessions
};

// The packet as the egress side counts it: its wire bytes into the
// session's budget (or the pre-bind counters), then the day's statistics.
void budget_account_packet(daily_traffic_stats* day, const ts_info& info, budget_session& session);
// Lock-free: the packet path drops non-ARP traffic while this is true.
bool budget_is_exhausted(const budget_session& session);
void budget_recheck(budget_session* session);
void budget_session_init(budget_session& session);
void budget_session_bind(budget_session& session, daily_traffic_stats* day, int32_t index);
void budget_session_start(budget_session* session);
void budget_session_stop(budget_session* session);
// While the port is connected (its periodic step and its saves): the
// budget's reset day is looked at, so that a reset that falls due in a
// session happens then, and the time since the last addition joins time
// used, so that a time limit blocks when it is reached and a saved value
// lags by one save interval at the most.
void budget_session_tick(budget_session* session);
// All ten budgets from data.ini (the driver's when none is given).
void budgets_load();
void budgets_load(cl::cached_ini* data);
// Usage of every budget with usage (or reset by hand) into data.ini; flush
// writes the file at once (at PASSIVE_LEVEL only).
void budgets_save(bool flush);
void budgets_save(cl::cached_ini* data, bool flush);
void budget_reset(int32_t index);
// 0..100: the larger of the volume and time shares.
uint32_t budget_used_percent(const budget_session& session);
std::string budget_print(int32_t index);

// The next reset after last_reset (seconds, local time counted as UTC) for
// a reset day 1..31: 00:00 of that day in the month after last reset's
// month when last reset is on or after the day, else in its own month; a
// day the month lacks gives the first of the month after.
cl::packed_time budget_next_reset(uint32_t last_reset, uint32_t reset_day);
// The number n of a port's "budget" key as an index: none below 1, 9 above 10.
int32_t budget_index_of_number(int32_t n);
// "1.5K", "999", "2G": powers of 1024, four significant digits.
std::string budget_volume_text(uint64_t bytes);

// The global variable traffic_stat (on while there are no global settings,
// its default).
bool traffic_stat_on();
