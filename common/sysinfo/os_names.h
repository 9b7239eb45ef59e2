// os_names.h: names from the tables of Windows builds and processor
// models, for the system reports of the driver and the programs.
#pragma once

#include <cstdint>
#include <string>

namespace cl {

// "Windows 10 22H2 (x64)" for build 19045; "???? (x64)" for a build the
// table does not know.
std::u16string os_name(uint32_t build);
// The model's long (else short) name and its short name, for Intel
// processors of the table; "???" for others.
std::string cpu_model_name(int32_t vendor_code, uint32_t signature);
std::string cpu_model_short_name(int32_t vendor_code, uint32_t signature);

}  // namespace cl
