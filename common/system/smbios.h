// smbios.h: the raw SMBIOS firmware table split into its structures, and
// the firmware facts the system description takes from it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/sync/build.h"

#if !KORVALUNE_KERNEL
namespace cl {

struct smbios_entry {
    uint8_t type = 0;
    uint16_t handle = 0;
    std::string formatted;              // the structure after its 4-byte header
    std::vector<std::string> strings;   // string number n is element n - 1
};

struct smbios_info {
    uint64_t header = 0;   // the table's first 8 bytes, little-endian
    std::vector<smbios_entry> entries;
    std::string board_manufacturer;
    std::string board_serial;
    std::array<uint8_t, 16> system_uuid{};
};

// Reads the firmware's table through GetSystemFirmwareTable of
// "KERNEL32.DLL" (bound for the call); false without that function.
bool read_smbios_table(smbios_info& record);
// Splits a raw table (header and structures) into the record: the header
// when at least 8 bytes came, the entries from offset 8.
void parse_smbios_table(const uint8_t* data, size_t size, smbios_info& record);
void smbios_extract(smbios_info& record);
// "0-1-2-3-4-17": the types in table order.
std::string smbios_type_list(const std::vector<smbios_entry>& entries);
// The designators of port connectors and system slots, sorted, "-" joined.
std::string smbios_slot_list(const std::vector<smbios_entry>& entries);
// "locator:bank:maker:serial" of each memory device, sorted, "-" joined.
std::string smbios_memory_list(const std::vector<smbios_entry>& entries);
void smbios_info_clear(smbios_info& record);

}  // namespace cl
#endif
