// os_info_text.h: the driver's system report of the "ver" command: the
// operating system, its build, the processor, the time now, then every text
// of the driver information map.
#pragma once

#include <cstdint>
#include <string>

std::u16string os_info_text();

// Names from the table of processor models.
std::string cpu_model_name(int32_t vendor_code, uint32_t signature);
std::string cpu_model_short_name(int32_t vendor_code, uint32_t signature);
