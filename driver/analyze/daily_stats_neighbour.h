// daily_stats_neighbour.h: what the budgets and the port settings ask of the
// daily statistics (the per-day traffic record shared by all ports and its
// monthly usage log). Until those land the record does not exist: every
// port holds none, and accounting into it and writing it do nothing.
#pragma once

#include <cstdint>

struct ts_info;
struct daily_traffic_stats;

// The record of the current local day with one more reference (none yet).
daily_traffic_stats* daily_stats_current();
// Drops one reference.
void daily_stats_release(daily_traffic_stats* day);
// The holder's last write at shutdown.
void daily_stats_close(daily_traffic_stats* day);
// Writes the day's sections into the monthly usage log.
void stats_log_write(daily_traffic_stats* day);
// The day's half of a packet's accounting: protocols, programs, the port's
// budget (index 0..9, else none) and the totals.
void daily_stats_account(daily_traffic_stats* day, const ts_info& info, int32_t budget_index);
// Bytes a port counted before it knew its budget, for one direction (0
// sent, 1 received): analysed IP bytes and total wire bytes.
void daily_stats_add_budget(daily_traffic_stats* day, int dir, int32_t budget_index, uint64_t ip_bytes,
                            uint64_t wire_bytes);
