// file_acl.cpp: set_file_acl over the late-bound security calls; the merge
// is the registry wrapper's set_object_acl.
#include "common/security/file_acl.h"

#if !KORVALUNE_KERNEL
#include "common/dll/dll_cache.h"
#include "common/registry/winreg_key.h"
#include "platform/win32/security/advapi32_library.h"

namespace cl {

// Looks the three functions up through statics that later calls reuse, then hands them to the
// shared merge as plain pointers. The handle must permit reading and changing the object's access
// list.
bool set_file_acl(win::handle object, win::se_object_type type, win::sid* trustee, uint32_t mask, uint32_t mode,
                  bool inherit)
{
    static static_dll_func get_fn(u"ADVAPI32.DLL", "GetSecurityInfo");
    static static_dll_func merge_fn(u"ADVAPI32.DLL", "SetEntriesInAclW");
    static static_dll_func set_fn(u"ADVAPI32.DLL", "SetSecurityInfo");
    acl_calls calls;
    calls.get = get_fn.as<win::get_security_info_fn>();
    calls.merge = merge_fn.as<win::set_entries_in_acl_w_fn>();
    calls.set = set_fn.as<win::set_security_info_fn>();
    // Checked together before any call, so a missing function is found while the object is still
    // untouched.
    if (!calls.get || !calls.merge || !calls.set) return false;
    return set_object_acl(object, type, trustee, mask, mode, inherit, calls);
}

}  // namespace cl
#endif
