// class_stats.h: the statistics displays of a class set: the per-class
// statistics, the class table, the filter and firewall statistics and the
// filter list; two of them clear what they show on request.
#pragma once

#include <string_view>

#include "driver/classify/rules/limit_set.h"

// Class lines of the classes matching the pattern (empty: all); with stats
// their counters and the overflow line. show_all shows classes without
// traffic too.
void class_stats_print(limit_set& set, std::u16string_view pattern, cl::tracer* out, bool clear, bool stats,
                       bool show_all);
// The "classes" table, written at once.
void class_stats_table(limit_set& set, cl::tracer* out);
// Filter statistics, or with firewall only the filters into "drop" and the
// drop totals; without always_show nothing when nothing was dropped.
void firewall_stats_print(limit_set& set, cl::tracer* out, bool always_show, bool clear, bool firewall);
// The filters with their positions, direction and set flags.
void filter_list_print(limit_set& set, cl::tracer* out);
