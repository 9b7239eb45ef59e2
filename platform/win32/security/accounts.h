// accounts.h: the machine's local accounts (names, SIDs, administrator
// flag, passwords kept as salted hashes in the machine root), logging an
// account on, the computer's name and its account.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/win32/security/token.h"

namespace win {

inline constexpr uint32_t logon32_logon_interactive = 2;
inline constexpr uint32_t logon32_logon_network = 3;
inline constexpr uint32_t logon32_provider_default = 0;
inline constexpr uint32_t sid_type_user = 1;
inline constexpr uint32_t sid_type_domain = 3;
inline constexpr uint32_t sid_type_computer = 9;

// Creates the account or sets its password and flag (the machine's
// administrator tool); false when the name is empty or holds a tab or line
// break, or the table cannot be written.
bool set_local_account(std::u16string_view name, std::u16string_view password, bool administrator);
bool delete_local_account(std::u16string_view name);

// A token of the local account (domain "." or none) when the password is
// right; error_logon_failure otherwise, the same for an unknown name.
bool logon_user_w(const char16_t* user, const char16_t* domain, const char16_t* password, uint32_t logon_type,
                  uint32_t provider, handle* token);

// The computer's name: the host name's first label, upper case, at most 15
// characters. *size holds the buffer's characters; on success the length,
// when too small the size needed (with the NUL).
bool get_computer_name_w(char16_t* buffer, uint32_t* size);
// The host user's name into a buffer of *size bytes (the size with the NUL
// on success, or needed).
bool get_user_name_a(char* buffer, uint32_t* size);
// The SID and domain of an account name on this machine: the computer's
// name gives the machine's own SID, a local account its SID.
bool lookup_account_name_w(const char16_t* system, const char16_t* name, sid* s, uint32_t* sid_size,
                           char16_t* domain, uint32_t* domain_size, uint32_t* use);

}  // namespace win
