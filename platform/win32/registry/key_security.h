// key_security.h: the Win32 security calls as far as registry keys, files
// and folders need them: SIDs by authority, the discretionary access list
// of a key (kept by the registry store) or of a file (kept beside it on the
// machine root), and merging explicit entries into it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32/registry/registry.h"

namespace win {

// A security identifier: revision 1, a 48-bit authority and up to 15
// sub-authorities.
struct sid {
    uint8_t revision = 1;
    uint8_t sub_authority_count = 0;
    uint8_t identifier_authority[6] = {};
    uint32_t sub_authority[15] = {};
};
struct sid_identifier_authority {
    uint8_t value[6];
};
inline constexpr sid_identifier_authority security_nt_authority = {{0, 0, 0, 0, 0, 5}};
inline constexpr uint32_t security_builtin_domain_rid = 32;
inline constexpr uint32_t domain_alias_rid_users = 545;

// A SID of count (1 to 8) sub-authorities; release it with free_sid.
bool allocate_and_initialize_sid(const sid_identifier_authority* authority, uint8_t count, uint32_t s0, uint32_t s1,
                                 uint32_t s2, uint32_t s3, uint32_t s4, uint32_t s5, uint32_t s6, uint32_t s7,
                                 sid** out);
void* free_sid(sid* s);
// "S-1-5-32-545".
std::u16string sid_to_string(const sid& s);

// One entry of an access list and the list; access lists and security
// descriptors that the calls below hand out are released with local_free.
inline constexpr uint8_t access_allowed_ace_type = 0;
inline constexpr uint8_t access_denied_ace_type = 1;
inline constexpr uint8_t object_inherit_ace = 0x1;
inline constexpr uint8_t container_inherit_ace = 0x2;
struct ace {
    uint8_t type = access_allowed_ace_type;
    uint8_t flags = 0;
    uint32_t mask = 0;
    sid trustee;
};
struct acl {
    std::vector<ace> entries;
};
struct security_descriptor {
    acl dacl;
};
void* local_free(acl* a);
void* local_free(security_descriptor* sd);

enum class se_object_type : uint32_t {
    unknown = 0,
    file = 1,
    service = 2,
    printer = 3,
    registry_key = 4,
    lm_share = 5,
    kernel_object = 6
};
inline constexpr uint32_t dacl_security_information = 4;
inline constexpr uint32_t error_invalid_security_descr = 1338;   // a stored list that does not read back
inline constexpr uint32_t read_control = 0x20000;
inline constexpr uint32_t write_dac = 0x40000;

enum class access_mode : uint32_t { not_used = 0, grant = 1, set = 2, deny = 3, revoke = 4 };
inline constexpr uint32_t no_inheritance = 0;
inline constexpr uint32_t sub_containers_and_objects_inherit = 3;
enum class trustee_form : uint32_t { is_sid = 0, is_name = 1 };
enum class trustee_type : uint32_t { unknown = 0, user = 1, group = 2 };
struct trustee_w {
    trustee_w* multiple_trustee = nullptr;
    uint32_t multiple_trustee_operation = 0;   // 0: no multiple trustee
    trustee_form form = trustee_form::is_sid;
    trustee_type type = trustee_type::unknown;
    void* name = nullptr;                      // the sid when the form is is_sid
};
struct explicit_access_w {
    uint32_t access_permissions = 0;
    access_mode mode = access_mode::not_used;
    uint32_t inheritance = no_inheritance;
    trustee_w trustee;
};

// The object's access list (only the discretionary list): *dacl points
// into *sd. Registry keys (registry_key), and files and folders opened with
// CreateFileW (file, or kernel_object as the object manager sees them); a
// volume handle keeps none (error_invalid_handle). The handle needs
// read_control. An object with the default access has an empty list.
uint32_t get_security_info(handle object, se_object_type type, uint32_t information, sid** owner, sid** group,
                           acl** dacl, acl** sacl, security_descriptor** sd);
// A new list: old_acl (may be null) with the entries merged in. grant adds
// the rights to the trustee's allowed entry, set replaces what the trustee
// had with one allowed entry, deny puts a denied entry in front, revoke
// removes the trustee's entries. Trustees are given by SID.
uint32_t set_entries_in_acl_w(uint32_t count, const explicit_access_w* entries, const acl* old_acl, acl** new_acl);
// Replaces the object's access list; the handle needs write_dac. A file's
// list is kept in an extended attribute of the host file (error_not_supported
// where the host file system has none); host permissions do not change.
uint32_t set_security_info(handle object, se_object_type type, uint32_t information, const sid* owner,
                           const sid* group, const acl* dacl, const acl* sacl);

}  // namespace win
