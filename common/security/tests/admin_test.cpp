// admin_test.cpp: the administrator status line for an administrator, a
// plain user, a filtered administrator and without the security library;
// the computer account and the widened default access list.
#include "common/security/admin.h"

#include <gtest/gtest.h>

#include "common/dll/tests/fresh_static_bindings.h"
#include "common/security/impersonation.h"
#include "platform/machine/test_root.h"
#include "platform/win32/security/accounts.h"
#include "platform/win32/security/advapi32_library.h"

namespace {

TEST(admin_status, follows_the_identity_of_the_calling_thread)
{
    machine::test_root root;
    ASSERT_TRUE(win::set_local_account(u"plain", u"pw", false));
    ASSERT_TRUE(win::set_local_account(u"boss", u"pw", true));
    // The tests run as root, an administrator with full rights.
    EXPECT_EQ(cl::admin_status_text(), "User is member of admin group; has full admin rights\n");
    EXPECT_TRUE(cl::is_admin_group_member());
    struct row {
        std::u16string user;
        std::string text;
    };
    const row rows[] = {
        {u"plain", "User is NOT member of admin group; does NOT have full admin rights\n"},
        {u"boss", "User is member of admin group; has full admin rights\n"},
        {u"", "User is member of admin group; does NOT have full admin rights\n"},   // filtered token
    };
    for (const row& r : rows) {
        cl::user_impersonation imp;
        ASSERT_TRUE(cl::user_impersonation_begin(imp, r.user, u"pw", win::logon32_logon_interactive));
        EXPECT_EQ(cl::admin_status_text(), r.text);
        cl::user_impersonation_end(imp);
    }
    EXPECT_EQ(cl::admin_status_text(), "User is member of admin group; has full admin rights\n");
}

// The bindings are the process's own: an earlier case may hold them, so
// they start anew here, and the failed ones are not left to the cases after.
TEST(admin_status_unloaded, without_the_security_library_the_answer_is_negative)
{
    machine::test_root root;
    dll_test::fresh_static_bindings fresh;
    ASSERT_TRUE(win::remove_virtual_library(win::system_library_path(u"ADVAPI32.DLL")));
    EXPECT_FALSE(cl::is_admin_group_member());
    EXPECT_EQ(cl::admin_status_text(), "User is NOT member of admin group; does NOT have full admin rights\n");
    win::add_advapi32_library();
}

TEST(admin_status, computer_account_and_default_access_list)
{
    machine::test_root root;
    EXPECT_EQ(cl::computer_account_sid(), u"S-1-5-21-1000-1000-1000");
    win::handle token = nullptr;
    ASSERT_TRUE(win::open_process_token(nullptr, win::token_query | win::token_adjust_default, &token));
    win::token_information before, after;
    ASSERT_TRUE(win::get_token_information(token, win::token_information_class::default_dacl, before));
    EXPECT_EQ(cl::token_dacl_allow_user(token), 0u);
    ASSERT_TRUE(win::get_token_information(token, win::token_information_class::default_dacl, after));
    ASSERT_EQ(after.default_dacl.entries.size(), before.default_dacl.entries.size() + 1);
    EXPECT_EQ(after.default_dacl.entries.back().mask, 0x10000000u);   // GENERIC_ALL for the token's user
    win::close_handle(token);
    EXPECT_NE(cl::token_dacl_allow_user(nullptr), 0u);
}

}  // namespace
