// filter_line.h: the reading of one filter line into a filter record: the
// line level of the grammar (negation, keywords, destination class, print
// request), the conditions that take no argument, and the hand-over of the
// others to their argument parsers.
#pragma once

#include <cstdint>

#include "driver/classify/rules/limit_set.h"

// Empties the record, reads the line; true when the whole line was read, at
// least one condition was given and the destination class exists in the
// set (the record is then complete and prepared). Messages go to out.
bool filter_parse(limit_set& set, const char16_t* line, cl::tracer* out, traffic_filter& filter, bool& print);
