// token.cpp: token objects in the handle table, the process's token, and the
// per-thread identity of impersonation.
#include "platform/win32/security/token.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include "platform/nt/thread_end.h"
#include "platform/machine/root.h"
#include "platform/machine/text.h"
#include "platform/win32/file/error_map.h"
#include "platform/win32/security/advapi32_library.h"
#include "platform/win32/file/file.h"
#include "platform/win32/sync/thread.h"
#include "platform/win32/sync/win_error.h"

namespace win {
namespace {

// Keeps security tokens as shared objects behind handles, with the SID and privilege work they
// need. The process has one token, built from the host user on first use; a thread may put another
// identity over it with impersonate_logged_on_user and drop it with revert_to_self. Calls given a
// token handle first turn it into a shared_ptr and then take that token's lock, so closing the
// handle meanwhile does not free the object. Several handles can refer to one token, and a change
// made through one is seen through the others.
class token_object final : public kernel_object {
public:
    explicit token_object(token_information i) : info(std::move(i)) {}
    std::mutex lock;   // guards info against a change of the default list, and the privileges
    token_information info;
    std::map<uint32_t, bool> privileges;   // LUID held, and whether it is enabled
};

// The platform's privileges by LUID (2 to 36).
constexpr const char16_t* privilege_names[] = {
    u"SeCreateTokenPrivilege", u"SeAssignPrimaryTokenPrivilege", u"SeLockMemoryPrivilege",
    u"SeIncreaseQuotaPrivilege", u"SeMachineAccountPrivilege", u"SeTcbPrivilege", u"SeSecurityPrivilege",
    u"SeTakeOwnershipPrivilege", u"SeLoadDriverPrivilege", u"SeSystemProfilePrivilege", u"SeSystemtimePrivilege",
    u"SeProfileSingleProcessPrivilege", u"SeIncreaseBasePriorityPrivilege", u"SeCreatePagefilePrivilege",
    u"SeCreatePermanentPrivilege", u"SeBackupPrivilege", u"SeRestorePrivilege", u"SeShutdownPrivilege",
    u"SeDebugPrivilege", u"SeAuditPrivilege", u"SeSystemEnvironmentPrivilege", u"SeChangeNotifyPrivilege",
    u"SeRemoteShutdownPrivilege", u"SeUndockPrivilege", u"SeSyncAgentPrivilege", u"SeEnableDelegationPrivilege",
    u"SeManageVolumePrivilege", u"SeImpersonatePrivilege", u"SeCreateGlobalPrivilege",
    u"SeTrustedCredManAccessPrivilege", u"SeRelabelPrivilege", u"SeIncreaseWorkingSetPrivilege",
    u"SeTimeZonePrivilege", u"SeCreateSymbolicLinkPrivilege", u"SeDelegateSessionUserImpersonatePrivilege",
};
// A privilege's LUID is this plus its index in privilege_names, so the order of the names is the
// numbering: SeShutdownPrivilege at index 17 is LUID 19. A name inserted in the middle would
// renumber those after it.
constexpr uint32_t first_privilege = 2;

// 0 can stand for an unknown name because the numbering starts at 2.
uint32_t privilege_luid(std::u16string_view name)
{
    for (uint32_t i = 0; i < std::size(privilege_names); ++i)
        if (machine::names_equal(name, privilege_names[i])) return first_privilege + i;
    return 0;
}

// The token the thread impersonates, made on its first impersonation; null
// while the thread has never impersonated.
thread_local std::shared_ptr<token_object>* thread_token = nullptr;

// Receives the pointer that impersonate_logged_on_user armed. thread_token is cleared before the
// delete, so code that runs later in the thread's end finds no identity rather than a freed one.
void end_thread_token(void* token) noexcept
{
    thread_token = nullptr;
    delete static_cast<std::shared_ptr<token_object>*>(token);
}

// One hook serves all threads. As a local static it is built on first use, so it does not depend
// on the order in which files set up their statics.
nt::thread_end_hook& thread_token_end() noexcept
{
    static nt::thread_end_hook hook(end_thread_token);
    return hook;
}

// Null both for a thread that never impersonated and for one that has reverted, whose slot exists
// but is empty. The copy keeps the token alive for the caller.
std::shared_ptr<token_object> thread_identity()
{
    return thread_token ? *thread_token : nullptr;
}

// The security library is part of every machine: present before main runs.
[[maybe_unused]] const bool advapi32_present = (add_advapi32_library(), true);

bool fail(uint32_t error)
{
    set_last_error(error);
    return false;
}

// The authority goes into the last of the six bytes, the lowest in big-endian order. Authority 5
// with {32, 544} gives S-1-5-32-544. The list must not be longer than sub_authority.
sid make_sid(uint8_t authority, std::initializer_list<uint32_t> subs)
{
    sid s;
    s.identifier_authority[5] = authority;
    for (uint32_t v : subs) s.sub_authority[s.sub_authority_count++] = v;
    return s;
}

// "S-1-5-32-544" gives authority 5 and sub-authorities 32 and 544. An authority above 255 or a
// sixteenth sub-authority is refused. On false, out may already be partly filled.
bool parse_sid(std::u16string_view text, sid& out)
{
    std::string t;
    if (!machine::to_utf8(text, t) || t.rfind("S-1-", 0) != 0) return false;
    out = sid();
    size_t pos = 4;
    bool first = true;
    // The test is <= so that "S-1-" or a trailing hyphen still yields an empty part, which is
    // refused. After the last part end is the size, pos becomes size + 1 and the loop stops.
    while (pos <= t.size()) {
        const size_t end = std::min(t.find('-', pos), t.size());
        const std::string part = t.substr(pos, end - pos);
        // Ten digits are enough for 4294967295 and keep stoull from overflowing and throwing; the
        // exact range is checked afterwards.
        if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos || part.size() > 10) return false;
        const uint64_t v = std::stoull(part);
        if (first) {
            if (v > 255) return false;
            out.identifier_authority[5] = uint8_t(v);
            first = false;
        } else {
            if (out.sub_authority_count == 15 || v > 0xFFFFFFFF) return false;
            out.sub_authority[out.sub_authority_count++] = uint32_t(v);
        }
        pos = end + 1;
    }
    return !first;
}

// Root, or a member of the host group the machine names for administrators.
bool host_user_is_admin()
{
    if (::geteuid() == 0) return true;
    std::ifstream in(machine::root_path() / "security" / "admin_group");
    std::string name;
    // Without the file, or with an empty one, only root counts as administrator.
    if (!(in >> name)) return false;
    const group* g = ::getgrnam(name.c_str());
    if (!g) return false;
    // Tested by itself because getgroups need not include the effective group.
    if (::getegid() == g->gr_gid) return true;
    // The first call only counts. If the second fails or returns another number, the answer is no.
    const int n = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(size_t(std::max(n, 0)));
    if (n > 0 && ::getgroups(n, groups.data()) == n)
        return std::find(groups.begin(), groups.end(), g->gr_gid) != groups.end();
    return false;
}

// The token is built once, even if several threads ask at the same time. A later change of the
// host user or of admin_group therefore has no effect on a running process.
std::shared_ptr<token_object> process_token()
{
    static std::shared_ptr<token_object> token = [] {
        token_information info;
        parse_sid(machine::user_sid(), info.user);
        // The groups are S-1-1-0 (everyone), S-1-5-32-545 (users) and, for an administrator,
        // S-1-5-32-544.
        info.groups.push_back({make_sid(1, {0}), se_group_mandatory | se_group_enabled_by_default | se_group_enabled});
        info.groups.push_back({make_sid(5, {32, 545}), se_group_mandatory | se_group_enabled_by_default | se_group_enabled});
        if (host_user_is_admin())
            info.groups.push_back({make_sid(5, {32, 544}), se_group_mandatory | se_group_enabled_by_default | se_group_enabled});
        info.default_dacl.entries.push_back({access_allowed_ace_type, 0, generic_all, info.user});
        auto token = std::make_shared<token_object>(std::move(info));
        // Being in the map means the privilege is held; false means the program must still enable
        // it with adjust_token_privileges. exit_windows_ex is thus refused until
        // SeShutdownPrivilege has been switched on.
        if (host_user_is_admin()) {
            for (uint32_t i = 0; i < std::size(privilege_names); ++i) token->privileges[first_privilege + i] = false;
        } else {
            for (const char16_t* name : {u"SeShutdownPrivilege", u"SeUndockPrivilege", u"SeIncreaseWorkingSetPrivilege",
                                         u"SeTimeZonePrivilege"})
                token->privileges[privilege_luid(name)] = false;
        }
        // Must follow both branches: the administrator's loop has just set this one to false, and
        // the other branch does not add it.
        token->privileges[privilege_luid(u"SeChangeNotifyPrivilege")] = true;
        return token;
    }();
    return token;
}

}  // namespace

bool lookup_privilege_value_w(const char16_t* system, const char16_t* name, luid* out)
{
    if (!name || !out) return fail(error_invalid_parameter);
    if (system && *system) return fail(error_access_denied);   // no other machine is reachable
    const uint32_t id = privilege_luid(name);
    if (!id) return fail(error_no_such_privilege);
    *out = luid{id, 0};
    set_last_error(error_success);
    return true;
}

// Switches privileges the token already holds on or off; it never grants a new one. With
// disable_all set, state is not read and may be null.
bool adjust_token_privileges(handle token, bool disable_all, const token_privileges* state, uint32_t,
                             token_privileges* previous, uint32_t* return_length)
{
    auto t = reference_handle_as<token_object>(token);
    if (!t) return false;
    if (!disable_all && !state) return fail(error_invalid_parameter);
    std::lock_guard<std::mutex> guard(t->lock);
    if (previous) previous->count = 0;
    if (return_length) *return_length = sizeof(token_privileges);
    bool all_assigned = true;
    if (disable_all) {
        for (auto& [id, enabled] : t->privileges) enabled = false;
    } else {
        for (uint32_t i = 0; i < state->count && i < 1; ++i) {
            const luid_and_attributes& p = state->privileges[i];
            // The LUIDs given out here have a high part of 0, so any other value cannot name a
            // held privilege.
            auto it = p.id.high_part == 0 ? t->privileges.find(p.id.low_part) : t->privileges.end();
            if (it == t->privileges.end()) {
                all_assigned = false;
                continue;
            }
            // The old setting is saved before it is overwritten, so passing previous back as state
            // restores it.
            if (previous && previous->count == 0) {
                previous->count = 1;
                previous->privileges[0] = {p.id, it->second ? se_privilege_enabled : 0u};
            }
            it->second = (p.attributes & se_privilege_enabled) != 0;
        }
    }
    // A privilege that is not held still ends in true; a caller learns of it only from the last
    // error.
    set_last_error(all_assigned ? error_success : error_not_all_assigned);
    return true;
}

// Asks the process token even while the thread impersonates. An unknown name becomes LUID 0, which
// is not in the map, and gives false.
bool process_privilege_enabled(std::u16string_view name)
{
    auto t = process_token();
    std::lock_guard<std::mutex> guard(t->lock);
    auto it = t->privileges.find(privilege_luid(name));
    return it != t->privileges.end() && it->second;
}

bool equal_sid(const sid* a, const sid* b)
{
    if (!a || !b) return false;
    // Only the sub-authorities in use are compared, so leftovers beyond the count do not matter.
    // The limit of 15 keeps a wrong count from reading past the array.
    return a->revision == b->revision && a->sub_authority_count == b->sub_authority_count &&
           std::memcmp(a->identifier_authority, b->identifier_authority, 6) == 0 &&
           std::equal(a->sub_authority, a->sub_authority + std::min<uint8_t>(a->sub_authority_count, 15), b->sub_authority);
}

uint32_t get_length_sid(const sid* s)
{
    // 8 bytes hold the revision, the count and the six authority bytes; S-1-5-32-544 takes 8 + 2 *
    // 4 = 16.
    return s ? 8u + 4u * s->sub_authority_count : 0u;
}

bool create_well_known_sid(well_known_sid_type type, const sid* domain, sid* out, uint32_t* size)
{
    if (domain || !size) return fail(error_invalid_parameter);
    sid s;
    switch (type) {
    case well_known_sid_type::world: s = make_sid(1, {0}); break;
    case well_known_sid_type::builtin_administrators: s = make_sid(5, {32, 544}); break;
    case well_known_sid_type::builtin_users: s = make_sid(5, {32, 545}); break;
    default: return fail(error_invalid_parameter);
    }
    const uint32_t need = get_length_sid(&s);
    // Has to be worked out before *size is overwritten with the size needed. A null out or a size
    // of 0 is therefore a way to ask: S-1-1-0 reports 12.
    const bool fits = out && *size >= need;
    *size = need;
    if (!fits) return fail(error_insufficient_buffer);
    *out = s;
    set_last_error(error_success);
    return true;
}

bool convert_sid_to_string_sid_w(const sid* s, std::u16string& text)
{
    if (!s || s->revision != 1 || s->sub_authority_count > 15) return fail(error_invalid_parameter);
    text = sid_to_string(*s);
    return true;
}

// The new token has its own copy of info and an empty privilege map. The result is null when no
// handle could be made, which callers test.
handle make_token(const token_information& info)
{
    return insert_handle(std::make_shared<token_object>(info));
}

// Each successful call inserts a handle to the one process token, so privileges enabled through it
// are what process_privilege_enabled sees.
bool open_process_token(handle, uint32_t, handle* token)
{
    if (!token) return fail(error_invalid_parameter);
    *token = insert_handle(process_token());
    if (!*token) return fail(error_not_enough_memory);
    set_last_error(error_success);
    return true;
}

bool open_thread_token(handle thread, uint32_t, bool, handle* token)
{
    if (!token) return fail(error_invalid_parameter);
    *token = nullptr;
    // thread_token is thread-local, so no thread but the caller can be looked up.
    if (thread != current_thread_pseudo_handle && thread != get_current_thread()) return fail(error_access_denied);
    const std::shared_ptr<token_object> identity = thread_identity();
    if (!identity) return fail(error_no_token);
    *token = insert_handle(identity);
    if (!*token) return fail(error_not_enough_memory);
    set_last_error(error_success);
    return true;
}

// Writes just the field that cls names and leaves the rest of info as it was. Results of several
// calls can gather in one object.
bool get_token_information(handle token, token_information_class cls, token_information& info)
{
    auto t = reference_handle_as<token_object>(token);
    if (!t) return false;
    std::lock_guard guard(t->lock);
    switch (cls) {
    case token_information_class::user: info.user = t->info.user; break;
    case token_information_class::groups: info.groups = t->info.groups; break;
    case token_information_class::default_dacl: info.default_dacl = t->info.default_dacl; break;
    case token_information_class::impersonation_level: info.impersonation_level = t->info.impersonation_level; break;
    default: return fail(error_invalid_parameter);
    }
    set_last_error(error_success);
    return true;
}

bool set_token_information(handle token, token_information_class cls, const token_information& info)
{
    auto t = reference_handle_as<token_object>(token);
    if (!t) return false;
    if (cls != token_information_class::default_dacl) return fail(error_invalid_parameter);
    std::lock_guard guard(t->lock);
    // Tokens made later by create_restricted_token copy this list; those that exist already keep
    // their own.
    t->info.default_dacl = info.default_dacl;
    set_last_error(error_success);
    return true;
}

bool check_token_membership(handle token, const sid* group, bool* is_member)
{
    if (!group || !is_member) return fail(error_invalid_parameter);
    std::shared_ptr<token_object> t;
    if (token)
        t = reference_handle_as<token_object>(token);
    else if (!(t = thread_identity()))
        t = process_token();
    if (!t) return false;
    std::lock_guard guard(t->lock);
    *is_member = std::any_of(t->info.groups.begin(), t->info.groups.end(), [&](const sid_and_attributes& g) {
        // Membership counts for granting access, so a group kept for denial only gives false
        // although it is still in the list.
        return equal_sid(&g.group, group) && (g.attributes & se_group_enabled) && !(g.attributes & se_group_use_for_deny_only);
    });
    set_last_error(error_success);
    return true;
}

bool create_restricted_token(handle existing, uint32_t, uint32_t disable_count, const sid_and_attributes* sids_to_disable,
                             uint32_t, const void*, uint32_t, const sid_and_attributes*, handle* new_token)
{
    if (!new_token || (disable_count && !sids_to_disable)) return fail(error_invalid_parameter);
    auto t = reference_handle_as<token_object>(existing);
    if (!t) return false;
    token_information info;
    {
        // The lock is held just for the copy; the changes below touch the copy, and the existing
        // token stays as it is.
        std::lock_guard guard(t->lock);
        info = t->info;
    }
    // A disabled group stays in the list: mandatory, default and enabled becomes mandatory and
    // deny-only. A SID the token does not have changes nothing.
    for (sid_and_attributes& g : info.groups)
        for (uint32_t i = 0; i < disable_count; ++i)
            if (equal_sid(&g.group, &sids_to_disable[i].group))
                g.attributes = (g.attributes & ~(se_group_enabled | se_group_enabled_by_default)) | se_group_use_for_deny_only;
    *new_token = make_token(info);
    if (!*new_token) return fail(error_not_enough_memory);
    set_last_error(error_success);
    return true;
}

bool impersonate_logged_on_user(handle token)
{
    auto t = reference_handle_as<token_object>(token);
    if (!t) return false;
    // The slot is allocated and the hook armed once per thread; later impersonations replace the
    // token in the same slot.
    if (!thread_token) {
        thread_token = new std::shared_ptr<token_object>;
        thread_token_end().arm(thread_token);
    }
    *thread_token = std::move(t);
    set_last_error(error_success);
    return true;
}

bool revert_to_self()
{
    // Empties the slot but keeps it, since the thread's end will free it. Without an impersonation
    // this does nothing and still succeeds.
    if (thread_token) thread_token->reset();
    set_last_error(error_success);
    return true;
}

}  // namespace win
