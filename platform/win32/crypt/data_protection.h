// data_protection.h: sealing secrets for this machine and user
// (CryptProtectData, CryptUnprotectData): authenticated encryption under a
// key kept in the machine root, bound to the caller's entropy bytes.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace win {

// Machine scope: sealed under the machine key alone, so any user of the
// machine may open it. Without the flag the user's key is mixed in as well.
inline constexpr uint32_t cryptprotect_local_machine = 0x4;
inline constexpr uint32_t error_invalid_data = 13;

// Seals the data; the entropy (may be empty) must be given again to open it.
// False with the last error when no key can be had.
bool crypt_protect_data(std::string_view data, std::string_view entropy, uint32_t flags,
                        std::vector<uint8_t>& sealed);
// Opens what crypt_protect_data sealed. A changed byte, another entropy,
// another machine or user, or input that was never sealed fails with
// error_invalid_data; the plain text is then left empty.
bool crypt_unprotect_data(std::string_view sealed, std::string_view entropy, uint32_t flags,
                          std::vector<uint8_t>& plain);

}  // namespace win
