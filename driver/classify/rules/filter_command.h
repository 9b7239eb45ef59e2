// filter_command.h: the filter subcommand of a class set (list, append,
// insert, replace, delete, move) and the class statistics subcommand.
#pragma once

#include "driver/classify/rules/limit_set.h"

// text: what follows the word "filter".
void limit_filter_command(limit_set& set, const char16_t* text, cl::tracer* out);
// text: what follows the word "cstat".
void class_stats_command(limit_set& set, const char16_t* text, cl::tracer* out);
// "fstat" and "fwstat": every word must be "-clear".
void filter_stats_command(limit_set& set, const char16_t* text, cl::tracer* out, bool firewall);
