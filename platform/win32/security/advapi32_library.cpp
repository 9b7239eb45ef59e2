// advapi32_library.cpp: the export table of the in-process "ADVAPI32.DLL".
#include "platform/win32/security/advapi32_library.h"

#include "platform/win32/security/file_encryption.h"

namespace win {

// Pairs export names with the in-process functions behind them and registers the list under the
// system folder's path for ADVAPI32.DLL. The static_cast to the header's alias stops the build
// when a function's signature no longer matches what the binders cast to.
std::vector<virtual_export> advapi32_exports()
{
    // The cast to void* drops the signature, so a binder has to cast the address back to the
    // matching alias before it calls.
    auto entry = [](const char* name, auto* function) {
        return virtual_export{name, reinterpret_cast<void*>(function)};
    };
    return {
        entry("AllocateAndInitializeSid", static_cast<allocate_and_initialize_sid_fn*>(&allocate_and_initialize_sid)),
        entry("FreeSid", static_cast<free_sid_fn*>(&free_sid)),
        entry("CheckTokenMembership", static_cast<check_token_membership_fn*>(&check_token_membership)),
        entry("GetTokenInformation", static_cast<get_token_information_fn*>(&get_token_information)),
        entry("OpenThreadToken", static_cast<open_thread_token_fn*>(&open_thread_token)),
        entry("OpenProcessToken", static_cast<open_process_token_fn*>(&open_process_token)),
        entry("EqualSid", static_cast<equal_sid_fn*>(&equal_sid)),
        entry("GetSecurityInfo", static_cast<get_security_info_fn*>(&get_security_info)),
        entry("SetEntriesInAclW", static_cast<set_entries_in_acl_w_fn*>(&set_entries_in_acl_w)),
        entry("SetSecurityInfo", static_cast<set_security_info_fn*>(&set_security_info)),
        entry("FileEncryptionStatusW", static_cast<file_encryption_status_w_fn*>(&file_encryption_status_w)),
        entry("DecryptFileW", static_cast<decrypt_file_w_fn*>(&decrypt_file_w)),
    };
}

void add_advapi32_library()
{
    // token.cpp makes this call while its statics are set up, so the list must not depend on
    // anything main prepares.
    add_virtual_library(system_library_path(u"ADVAPI32.DLL"), advapi32_exports());
}

}  // namespace win
