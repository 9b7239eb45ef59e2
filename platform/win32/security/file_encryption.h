// file_encryption.h: FileEncryptionStatusW and DecryptFileW. Nothing on the
// machine root is encrypted: a file or folder that exists can be encrypted
// and is not, and decrypting it succeeds without a change.
#pragma once

#include <cstdint>

namespace win {

inline constexpr uint32_t file_encryptable = 0;
inline constexpr uint32_t file_is_encrypted = 1;

bool file_encryption_status_w(const char16_t* path, uint32_t* status);
bool decrypt_file_w(const char16_t* path, uint32_t reserved);

using file_encryption_status_w_fn = bool(const char16_t*, uint32_t*);
using decrypt_file_w_fn = bool(const char16_t*, uint32_t);

}  // namespace win
