// usage_cache.h: the driver's monthly usage logs of the last twelve months
// read back into memory (per day, per item of four kinds) and the JSON
// answers built from them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace web {

// Usage types: 1 totals, 2 budgets, 3 protocols, 4 programs.
struct usage_month {
    int32_t key = 0;   // year * 100 + month index (0 January) of the log last read, 0 before
    int32_t month = 0, year = 0, days = 0;
};
struct usage_day_entry {
    int64_t rx = 0, tx = 0;
};
using usage_days = std::array<usage_day_entry, 12 * 31>;   // slot * 31 + day - 1
using usage_item_map = std::map<std::u16string, usage_days>;

extern std::mutex usage_lock;   // guards the month table and the item maps

void flush_usage_logs();
void read_usage_log(const std::u16string& path, int32_t slot);
std::string usage_json(int32_t type, const std::u16string& name);
std::string item_usage_json(int32_t type, int32_t days);
std::string usage_summary_json(bool programs);
bool usage_cache_contains(const std::u16string& name);
void usage_cache_clear();

// For tests: the month table and a type's map (the caller holds usage_lock).
const std::array<usage_month, 12>& usage_month_table();
const usage_item_map& usage_items(int32_t type);
// Days of a month (1..12) of a year.
int32_t month_days(int32_t month, int32_t year);

}  // namespace web
