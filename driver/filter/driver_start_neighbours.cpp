// driver_start_neighbours.cpp: the stand-ins keep nothing but tell an
// installed observer.
#include "driver/filter/driver_start_neighbours.h"

#include <string>

#include "driver/filter/neighbour_observer.h"

namespace {
void note(std::string_view what)
{
    if (neighbour_observer* o = current_neighbour_observer())
        o->called(neighbour_family::driver_start, what);
}

void note_value(const char* name, uint64_t value, uint32_t aux)
{
    // Tested before the text is built, so a call without an observer allocates no string. Value 5
    // and aux 2 are told as "name 5 2".
    if (current_neighbour_observer())
        note(std::string(name) + " " + std::to_string(value) + " " + std::to_string(aux));
}
}  // namespace

void umode_icmp_registered(void*, uint64_t value, uint32_t aux) { note_value("umode_icmp_registered", value, aux); }
void umode_udp4_registered(void*, uint64_t value, uint32_t aux) { note_value("umode_udp4_registered", value, aux); }
void umode_udp6_registered(void*, uint64_t value, uint32_t aux) { note_value("umode_udp6_registered", value, aux); }
void new_burst_done(void*) { note("new_burst_done"); }
void budgets_load() { note("budgets_load"); }
void meta_dump_timer() { note("meta_dump_timer"); }
void meta_dump_stop_timers() { note("meta_dump_stop_timers"); }
void stat_files_flush() { note("stat_files_flush"); }
