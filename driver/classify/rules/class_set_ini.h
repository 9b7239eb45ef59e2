// class_set_ini.h: loading a class set from its sections of settings.ini
// (classes, then filters, then the "-delay copy" links) and saving its
// classes or filters back.
#pragma once

#include "driver/classify/rules/limit_set.h"

void limit_set_load(limit_set& set);
void limit_set_load_classes(limit_set& set);
// Appends every filter line that parses, then rebuilds the filter lists.
// Messages go to out (may be null) and to the error trace list.
void limit_set_load_filters(limit_set& set, cl::tracer* out);
void limit_set_link_delay_copies(limit_set& set);
// Replace the section and reply "%? class settings saved.\n" (filters:
// "%? filter settings saved.\n").
void limit_set_save_classes(limit_set& set, cl::tracer* out);
void limit_set_save_filters(limit_set& set, cl::tracer* out);
