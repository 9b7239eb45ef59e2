// os_names_standin.cpp: the tables of Windows builds and processor models
// until the common library has them: every build and model is unknown.
#include "driver/control/os_info_text.h"

std::u16string os_name(uint32_t)
{
    return u"???? (x64)";
}

std::string cpu_model_name(int32_t, uint32_t)
{
    return "???";
}

std::string cpu_model_short_name(int32_t, uint32_t)
{
    return "???";
}
