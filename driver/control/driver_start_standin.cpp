// driver_start_standin.cpp: the stand-ins keep nothing but tell an
// installed observer.
#include "driver/control/driver_start_standin.h"

#include <string>

#include "driver/control/standin_observer.h"

namespace {
// The view may point into a temporary string that note_value builds, so it is valid only until
// called returns.
void note(std::string_view what)
{
    if (standin_observer* o = current_standin_observer())
        o->called(standin_family::driver_start, what);
}

void note_value(const char* name, uint64_t value, uint32_t aux)
{
    // Tested before the text is built, so without an observer no string is allocated; value 7 and
    // aux 2 append " 7 2" to the name.
    if (current_standin_observer())
        note(std::string(name) + " " + std::to_string(value) + " " + std::to_string(aux));
}
}  // namespace

void umode_icmp_registered(void*, uint64_t value, uint32_t aux) { note_value("umode_icmp_registered", value, aux); }
void umode_udp4_registered(void*, uint64_t value, uint32_t aux) { note_value("umode_udp4_registered", value, aux); }
void umode_udp6_registered(void*, uint64_t value, uint32_t aux) { note_value("umode_udp6_registered", value, aux); }
// Carries no value, so the bare name is reported.
void new_burst_done(void*) { note("new_burst_done"); }
