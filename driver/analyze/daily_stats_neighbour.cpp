// daily_stats_neighbour.cpp: the daily statistics as they answer while no
// day record exists.
#include "driver/analyze/daily_stats_neighbour.h"

daily_traffic_stats* daily_stats_current() { return nullptr; }
void daily_stats_release(daily_traffic_stats*) {}
void daily_stats_close(daily_traffic_stats*) {}
void stats_log_write(daily_traffic_stats*) {}
void daily_stats_account(daily_traffic_stats*, const ts_info&, int32_t) {}
void daily_stats_add_budget(daily_traffic_stats*, int, int32_t, uint64_t, uint64_t) {}
