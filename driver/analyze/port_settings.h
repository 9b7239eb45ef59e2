// port_settings.h: the usage-report schedule of a port and the name rule of
// its data.ini section (the operations themselves are the analysis layer's).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

inline constexpr uint32_t save_period_ms = 600000;
inline constexpr uint32_t usage_first_period_ms = 600000;

// Seconds before the next usage report after count reports (4 and more
// share the last interval).
uint32_t usage_report_interval(uint32_t count);
// How often the usage timer looks: a twelfth of the interval, at least 600 s.
uint32_t usage_check_period(uint32_t count);
// '[' and ']' become '(' and ')' and every ASCII blank a plain blank, so the
// name can head an ini section.
std::u16string section_name_of(std::u16string_view name);
