// advapi32_library.h: "ADVAPI32.DLL" as the programs bind it late: an
// in-process library with the security exports they look up by name,
// present from program start; tests may take it away and bring it back.
#pragma once

#include <vector>

#include "platform/win32/module/virtual_library.h"
#include "platform/win32/registry/key_security.h"
#include "platform/win32/security/token.h"

namespace win {

// The types of the exports, as the binders cast them.
using allocate_and_initialize_sid_fn = bool(const sid_identifier_authority*, uint8_t, uint32_t, uint32_t, uint32_t,
                                            uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, sid**);
using free_sid_fn = void*(sid*);
using check_token_membership_fn = bool(handle, const sid*, bool*);
using get_token_information_fn = bool(handle, token_information_class, token_information&);
using open_thread_token_fn = bool(handle, uint32_t, bool, handle*);
using open_process_token_fn = bool(handle, uint32_t, handle*);
using equal_sid_fn = bool(const sid*, const sid*);
using get_security_info_fn = uint32_t(handle, se_object_type, uint32_t, sid**, sid**, acl**, acl**,
                                      security_descriptor**);
using set_entries_in_acl_w_fn = uint32_t(uint32_t, const explicit_access_w*, const acl*, acl**);
using set_security_info_fn = uint32_t(handle, se_object_type, uint32_t, const sid*, const sid*, const acl*,
                                      const acl*);

std::vector<virtual_export> advapi32_exports();
// Makes the library present in the system folder (again).
void add_advapi32_library();

}  // namespace win
