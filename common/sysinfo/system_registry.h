// system_registry.h: the few machine-wide registry values the system
// description reads (HKLM paths without the hive), straight from the
// machine's registry store; the version numbers the system reports come from
// there too, filled with a default when the machine root is made.
#pragma once

#include <cstdint>
#include <string>

namespace cl {

// False when the key or the value is missing (or not of a string or word
// type). Strings lose their trailing NULs.
bool read_machine_string(std::u16string_view key, std::u16string_view name, std::u16string& out);
bool read_machine_dword(std::u16string_view key, std::u16string_view name, uint32_t& out);
bool machine_key_exists(std::u16string_view key);

// The version of Windows the system runs on: CurrentMajorVersionNumber,
// CurrentMinorVersionNumber and CurrentBuildNumber of the CurrentVersion key
// (else its "CurrentVersion" text, "6.3" style); 0 when nothing is there.
void system_version_numbers(uint32_t& major, uint32_t& minor, uint32_t& build);

inline constexpr std::u16string_view current_version_key = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

}  // namespace cl
