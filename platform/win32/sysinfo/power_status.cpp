// power_status.cpp: the battery flag from the host's power-supply classes.
#include "platform/win32/sysinfo/power_status.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace win {

// Decides the battery flag by reading the type file of each entry in the host's power-supply
// directory. The line status keeps whatever the caller had in it.
bool get_system_power_status(system_power_status* status)
{
    if (!status)
        return false;
    const std::filesystem::path supplies = "/sys/class/power_supply";
    std::error_code e;
    // A host without this directory counts as having no battery, and the call still succeeds.
    if (!std::filesystem::is_directory(supplies, e)) {
        status->battery_flag = battery_flag_no_battery;
        return true;
    }
    bool battery = false;
    for (const auto& entry : std::filesystem::directory_iterator(supplies, e)) {
        std::ifstream in(entry.path() / "type");
        std::string type;
        if (std::getline(in, type) && type == "Battery")
            battery = true;
    }
    // One battery among other supplies is enough for 0.
    status->battery_flag = battery ? 0 : battery_flag_no_battery;
    return true;
}

}  // namespace win
