// file_encryption.cpp: the encryption status of files on the machine root,
// where no file is ever encrypted.
#include "platform/win32/security/file_encryption.h"

#include "platform/win32/file/file.h"
#include "platform/win32/sync/win_error.h"

namespace win {

bool file_encryption_status_w(const char16_t* path, uint32_t* status)
{
    if (!path || !status) {
        set_last_error(error_invalid_parameter);
        return false;
    }
    if (get_file_attributes_w(path) == invalid_file_attributes) return false;   // its last error stays
    *status = file_encryptable;
    return true;
}

bool decrypt_file_w(const char16_t* path, uint32_t)
{
    if (!path) {
        set_last_error(error_invalid_parameter);
        return false;
    }
    if (get_file_attributes_w(path) == invalid_file_attributes) return false;
    set_last_error(error_success);
    return true;
}

}  // namespace win
