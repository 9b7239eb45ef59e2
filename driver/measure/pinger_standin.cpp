// pinger_standin.cpp: stands in for the pinger of a port's chain until it
// is built: no command word is its own.
#include "driver/measure/pinger_standin.h"

#include "driver/control/command_text.h"

bool meta_pinger::command(const char16_t*, cl::tracer*)
{
    return passed_on;
}
