// measure_layers_standin.cpp: stands in for the line measurement layers
// until they are built: no command word is theirs.
#include "driver/measure/measure_layers_standin.h"

#include "driver/control/command_text.h"

bool standin_layer::command(const char16_t*, cl::tracer*)
{
    return passed_on;
}
