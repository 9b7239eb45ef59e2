// system_sources.h: the system's identity and random sources: the raw
// SMBIOS firmware table, new UUIDs, the random-number calls, and the
// process and processor numbers.
#pragma once

#include <cstdint>
#include <string>

namespace win {

inline constexpr uint32_t firmware_provider_rsmb = 0x52534D42;   // 'RSMB'

// GetSystemFirmwareTable: for 'RSMB' table 0, the 8-byte header (calling
// method, major, minor, DMI revision, 32-bit length) and the SMBIOS table of
// the host's firmware where it is readable. Returns the bytes the table
// takes (writing them when the buffer holds them), 0 when there is none.
// Also exported by the in-process "KERNEL32.DLL", where programs bind it.
uint32_t get_system_firmware_table(uint32_t provider, uint32_t table_id, void* buffer, uint32_t size);
using get_system_firmware_table_fn = uint32_t(uint32_t, uint32_t, void*, uint32_t);
// Makes the in-process "KERNEL32.DLL" present (again); it is from the start.
void add_kernel32_library();

// UuidCreate: a random (version 4) UUID in its 16 bytes; 0 on success.
uint32_t uuid_create(uint8_t out[16]);
// rand_s: 0 and a random value, else an error number.
int rand_s(uint32_t* value);
// CryptGenRandom under a verify-only context: the buffer filled with
// random bytes.
bool crypt_gen_random(uint32_t length, uint8_t* buffer);

uint32_t get_current_process_id() noexcept;
uint32_t get_current_processor_number() noexcept;

}  // namespace win
