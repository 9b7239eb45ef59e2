// admin.cpp: administrator checks through the late-bound security library,
// and the computer account's SID.
#include "common/security/admin.h"

#if !KORVALUNE_KERNEL
#include "common/dll/dll_cache.h"
#include "common/format/format.h"
#include "platform/win32/file/error_map.h"
#include "platform/win32/file/file.h"
#include "platform/win32/security/accounts.h"
#include "platform/win32/security/advapi32_library.h"
#include "platform/win32/sync/thread.h"
#include "platform/win32/sync/win_error.h"

namespace cl {
namespace {

// Each bound once, on first use, and let go at exit.
struct advapi32_bindings {
    static_dll_func allocate{u"ADVAPI32.DLL", "AllocateAndInitializeSid"};
    static_dll_func free{u"ADVAPI32.DLL", "FreeSid"};
    static_dll_func check{u"ADVAPI32.DLL", "CheckTokenMembership"};
    static_dll_func information{u"ADVAPI32.DLL", "GetTokenInformation"};
    static_dll_func thread_token{u"ADVAPI32.DLL", "OpenThreadToken"};
    static_dll_func process_token{u"ADVAPI32.DLL", "OpenProcessToken"};
    static_dll_func equal{u"ADVAPI32.DLL", "EqualSid"};
};

// The function-local static is built on the first call, with concurrent first calls serialized by
// the language, and is shared by both administrator checks.
advapi32_bindings& advapi32()
{
    static advapi32_bindings bound;
    return bound;
}

// S-1-5-32-544, freed with the bound FreeSid.
win::sid* make_admins_sid(advapi32_bindings& b)
{
    // The caller must have checked that allocate and free are bound. The count of 2 makes the
    // first two numbers part of the SID; the zeros only fill the remaining parameters. A non-null
    // result has to go back through the bound FreeSid.
    win::sid* s = nullptr;
    if (!b.allocate.as<win::allocate_and_initialize_sid_fn>()(&win::security_nt_authority, 2,
                                                               win::security_builtin_domain_rid,
                                                               win::domain_alias_rid_admins, 0, 0, 0, 0, 0, 0, &s))
        return nullptr;
    return s;
}

}  // namespace

bool is_user_admin()
{
    advapi32_bindings& b = advapi32();
    if (!b.allocate || !b.free || !b.check) return false;
    win::sid* admins = make_admins_sid(b);
    if (!admins) return false;
    bool member = false;
    // The null token leaves it to CheckTokenMembership to use the caller's own token. Its return
    // value tells only whether the check worked; the answer is in member, so both are needed
    // below.
    const bool ok = b.check.as<win::check_token_membership_fn>()(nullptr, admins, &member);
    b.free.as<win::free_sid_fn>()(admins);
    return ok && member;
}

// The two answers can differ: an administrator with a filtered token is reported as a member who
// does NOT have full admin rights, because membership also counts a deny-only group.
std::string admin_status_text()
{
    return format("User is %?member of admin group; %? full admin rights\n", is_admin_group_member() ? "" : "NOT ",
                  is_user_admin() ? "has" : "does NOT have");
}

bool is_admin_group_member()
{
    advapi32_bindings& b = advapi32();
    if (!b.allocate || !b.free || !b.check || !b.information || !b.thread_token || !b.process_token || !b.equal)
        return false;
    win::handle token = nullptr;
    // A thread that impersonates has its own token, which takes precedence over the process's.
    if (!b.thread_token.as<win::open_thread_token_fn>()(win::current_thread_pseudo_handle, win::token_query, false,
                                                        &token)) {
        // Having no token is the normal state of a thread that does not impersonate. Any other
        // error ends the check, since falling back to the process would answer for a different
        // identity.
        if (win::get_last_error() != win::error_no_token) return false;
        if (!b.process_token.as<win::open_process_token_fn>()(nullptr, win::token_query, &token)) return false;
    }
    bool member = false;
    win::token_information info;
    if (b.information.as<win::get_token_information_fn>()(token, win::token_information_class::groups, info)) {
        if (win::sid* admins = make_admins_sid(b)) {
            for (const win::sid_and_attributes& g : info.groups) {
                // Compares the SID alone and ignores the group's attributes, which is why a
                // deny-only entry counts.
                if (b.equal.as<win::equal_sid_fn>()(&g.group, admins)) {
                    member = true;
                    break;
                }
            }
            b.free.as<win::free_sid_fn>()(admins);
        }
    }
    // Reached with the token open from either source; the earlier returns happen before one is
    // held.
    win::close_handle(token);
    return member;
}

std::u16string computer_account_sid()
{
    char16_t name[63];
    uint32_t size = 63;
    if (!win::get_computer_name_w(name, &size)) return {};
    uint32_t sid_size = 0, domain_size = 0, use = 0;
    // A sizing call: with null buffers it is expected to fail, so its result is ignored and only
    // the sizes it stores are used.
    win::lookup_account_name_w(nullptr, name, nullptr, &sid_size, nullptr, &domain_size, &use);
    win::sid account;
    // At least one character, so that the second call gets a real buffer even when no size was
    // reported.
    std::u16string domain(domain_size ? domain_size : 1, u'\0');
    std::u16string text;
    if (!win::lookup_account_name_w(nullptr, name, &account, &sid_size, domain.data(), &domain_size, &use) ||
        !win::convert_sid_to_string_sid_w(&account, text))
        return {};
    return text;
}

uint32_t token_dacl_allow_user(win::handle token)
{
    // Both reads come before the write, so a failed read leaves the token unchanged. The handle
    // needs the rights to query and to adjust the default list.
    win::token_information dacl, user;
    if (!win::get_token_information(token, win::token_information_class::default_dacl, dacl) ||
        !win::get_token_information(token, win::token_information_class::user, user))
        return win::get_last_error();
    // Appended to the list just read, because setting the default list replaces it whole and the
    // existing entries would otherwise be lost.
    dacl.default_dacl.entries.push_back({win::access_allowed_ace_type, 0, win::generic_all, user.user});
    if (!win::set_token_information(token, win::token_information_class::default_dacl, dacl))
        return win::get_last_error();
    return 0;
}

}  // namespace cl
#endif
