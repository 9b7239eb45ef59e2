// var_registry.h: the registry copies of the persistent global variables, one
// value per variable under the global settings' key (REG_DWORD for numbers
// up to 32 bits, REG_QWORD for 64 bits, REG_SZ address text); read at boot
// before global.ini is reachable.
#pragma once

#include <cstdint>
#include <string>

#include "common/address/address.h"

namespace var_registry {

// False when the key or value is missing, or the value has another type or
// too few bytes.
bool read(const std::u16string& key_path, const char16_t* name, uint32_t& out);
bool read(const std::u16string& key_path, const char16_t* name, uint64_t& out);
bool read(const std::u16string& key_path, const char16_t* name, cl::ip_adr& out);
bool read(const std::u16string& key_path, const char16_t* name, cl::ipv6_adr& out);

// Writing creates the key (and the keys above it). Both need PASSIVE_LEVEL
// and do nothing above it.
void write(const std::u16string& key_path, const char16_t* name, uint32_t value);
void write(const std::u16string& key_path, const char16_t* name, uint64_t value);
void write(const std::u16string& key_path, const char16_t* name, const cl::ip_adr& value);
void write(const std::u16string& key_path, const char16_t* name, const cl::ipv6_adr& value);
void remove(const std::u16string& key_path, const char16_t* name);

}  // namespace var_registry
