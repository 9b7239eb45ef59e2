// power_status.h: GetSystemPowerStatus, as far as the programs ask it: the
// battery flag (128: the machine has no system battery).
#pragma once

#include <cstdint>

namespace win {

inline constexpr uint8_t battery_flag_no_battery = 128;
inline constexpr uint8_t battery_flag_unknown = 255;

struct system_power_status {
    uint8_t ac_line_status = 255;
    uint8_t battery_flag = battery_flag_unknown;
};

// From the host's power supplies (a supply of type "Battery" is a system
// battery); false when the host does not tell.
bool get_system_power_status(system_power_status* status);

}  // namespace win
