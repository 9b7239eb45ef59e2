// os_names_standin.cpp: the table of processor models until the common
// library has it: every model is unknown.
#include "driver/control/os_info_text.h"

std::string cpu_model_name(int32_t, uint32_t)
{
    return "???";
}

std::string cpu_model_short_name(int32_t, uint32_t)
{
    return "???";
}
