// os_info_text.h: the driver's system report of the "ver" command: the
// operating system, its build, the processor, the time now, then every text
// of the driver information map.
#pragma once

#include <string>

std::u16string os_info_text();
