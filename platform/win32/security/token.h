// token.h: access tokens: the process's own token, tokens of logged-on
// users, restricted copies, the calling thread's impersonation, group
// membership and the default access list of new objects.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32/registry/key_security.h"
#include "platform/win32/sync/handle_table.h"

namespace win {

inline constexpr uint32_t token_duplicate = 0x0002;
inline constexpr uint32_t token_impersonate = 0x0004;
inline constexpr uint32_t token_query = 0x0008;
inline constexpr uint32_t token_adjust_default = 0x0080;

inline constexpr uint32_t se_group_mandatory = 0x1;
inline constexpr uint32_t se_group_enabled_by_default = 0x2;
inline constexpr uint32_t se_group_enabled = 0x4;
inline constexpr uint32_t se_group_use_for_deny_only = 0x10;

inline constexpr uint32_t error_no_token = 1008;
inline constexpr uint32_t error_logon_failure = 1326;
inline constexpr uint32_t error_none_mapped = 1332;

inline constexpr uint32_t domain_alias_rid_admins = 544;
enum class well_known_sid_type : uint32_t { world = 1, builtin_administrators = 26, builtin_users = 27 };
inline constexpr uint32_t security_max_sid_size = 68;

struct sid_and_attributes {
    sid group;
    uint32_t attributes = 0;
};

// Impersonation levels (SECURITY_IMPERSONATION_LEVEL).
inline constexpr uint32_t security_anonymous = 0;
inline constexpr uint32_t security_identification = 1;
inline constexpr uint32_t security_impersonation = 2;

// What a token holds, as GetTokenInformation gives it class by class. A
// thread here takes on a token only through impersonate_logged_on_user,
// which impersonates fully: every token answers security_impersonation.
struct token_information {
    sid user;
    std::vector<sid_and_attributes> groups;
    acl default_dacl;
    uint32_t impersonation_level = security_impersonation;
};
enum class token_information_class : uint32_t { user = 1, groups = 2, default_dacl = 6, impersonation_level = 9 };

bool equal_sid(const sid* a, const sid* b);
uint32_t get_length_sid(const sid* s);
// Into a buffer of *size bytes (at least the SID's length, which *size then
// holds); only the built-in well-known SIDs, without a domain.
bool create_well_known_sid(well_known_sid_type type, const sid* domain, sid* out, uint32_t* size);
bool convert_sid_to_string_sid_w(const sid* s, std::u16string& text);

// Privileges: LUIDs as the platform numbers them. The process token holds,
// for an administrator, every privilege (only SeChangeNotifyPrivilege
// enabled), for others a standard user's few (SeShutdownPrivilege,
// SeChangeNotifyPrivilege enabled, SeUndockPrivilege,
// SeIncreaseWorkingSetPrivilege, SeTimeZonePrivilege).
struct luid {
    uint32_t low_part = 0;
    int32_t high_part = 0;
};
inline constexpr uint32_t se_privilege_enabled = 0x2;
struct luid_and_attributes {
    luid id;
    uint32_t attributes = 0;
};
struct token_privileges {
    uint32_t count = 0;
    luid_and_attributes privileges[1];
};
inline constexpr uint32_t token_adjust_privileges = 0x0020;
inline constexpr uint32_t error_not_all_assigned = 1300;
inline constexpr uint32_t error_no_such_privilege = 1313;
inline constexpr uint32_t error_privilege_not_held = 1314;
// Local system only (system null); names compare without regard to case.
bool lookup_privilege_value_w(const char16_t* system, const char16_t* name, luid* out);
// Enables or disables the privileges of the state in the token; succeeds
// with error_not_all_assigned when the token lacks one of them. Without
// disable_all only the listed ones change.
bool adjust_token_privileges(handle token, bool disable_all, const token_privileges* state, uint32_t length,
                             token_privileges* previous, uint32_t* return_length);
// The process token holds the privilege and it is enabled.
bool process_privilege_enabled(std::u16string_view name);

// The process's token: the host user, with the Administrators group when
// the user is root or a member of the machine's administrators group
// (security\admin_group in the machine root names that host group).
bool open_process_token(handle process, uint32_t desired_access, handle* token);
// The calling thread's impersonation token (only the current thread);
// error_no_token when it runs as the process.
bool open_thread_token(handle thread, uint32_t desired_access, bool open_as_self, handle* token);
// Copies the requested class into info.
bool get_token_information(handle token, token_information_class cls, token_information& info);
// Only the default access list can be set.
bool set_token_information(handle token, token_information_class cls, const token_information& info);
// Whether the group is enabled in the token; a null token is the calling
// thread's effective one (its impersonation, else the process's).
bool check_token_membership(handle token, const sid* group, bool* is_member);
// A copy of the token with the listed groups made deny-only.
bool create_restricted_token(handle existing, uint32_t flags, uint32_t disable_count,
                             const sid_and_attributes* sids_to_disable, uint32_t delete_count, const void* privileges,
                             uint32_t restrict_count, const sid_and_attributes* sids_to_restrict, handle* new_token);
// The calling thread runs as the token until revert_to_self.
bool impersonate_logged_on_user(handle token);
bool revert_to_self();

// A new token for an account (the accounts module makes them).
handle make_token(const token_information& info);

}  // namespace win
