// file_acl.h: one access entry added to the access list of a file, folder
// or other object, through the security calls bound at run time.
#pragma once

#include <cstdint>

#include "common/sync/build.h"

#if !KORVALUNE_KERNEL
#include "platform/win32/registry/key_security.h"

namespace cl {

// Reads the object's list (GetSecurityInfo), merges one entry for the SID
// in the access mode (win::access_mode), inherited by objects and containers
// when inherit is set (SetEntriesInAclW), and stores it (SetSecurityInfo),
// all three of ADVAPI32.DLL bound once per process. False when one is
// missing or a call fails.
bool set_file_acl(win::handle object, win::se_object_type type, win::sid* trustee, uint32_t mask, uint32_t mode,
                  bool inherit);

}  // namespace cl
#endif
