// impersonation_test.cpp: begin and end of an impersonation with their
// traces; a password never reaches the trace, and a new password for the
// held user is checked.
#include "common/security/impersonation.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/security/admin.h"
#include "common/trace/string_trace.h"
#include "platform/machine/test_root.h"
#include "platform/win32/security/accounts.h"

namespace {

struct impersonation_fixture : ::testing::Test {
    machine::test_root root;
    std::string trace;
    cl::string_trace sink{&trace};
    impersonation_fixture()
    {
        cl::tracer_add(&cl::msg_tracer, &sink);
        EXPECT_TRUE(win::set_local_account(u"alice", u"alice pw", false));
        EXPECT_TRUE(win::set_local_account(u"bob", u"bob pw", false));
    }
    ~impersonation_fixture() override { cl::tracer_remove(&cl::msg_tracer, &sink); }
    static constexpr uint32_t interactive = win::logon32_logon_interactive;
};

TEST_F(impersonation_fixture, same_user_goes_on_another_user_reverts_first)
{
    cl::user_impersonation r;
    r.trace_level = 2;
    ASSERT_TRUE(cl::user_impersonation_begin(r, u"alice", u"alice pw", interactive));
    const win::handle first = r.token;
    ASSERT_TRUE(cl::user_impersonation_begin(r, u"alice", u"alice pw", interactive));
    EXPECT_EQ(r.token, first);   // no second logon
    EXPECT_FALSE(cl::is_admin_group_member());
    ASSERT_TRUE(cl::user_impersonation_begin(r, u"bob", u"bob pw", interactive));
    EXPECT_EQ(r.user, u"bob");
    cl::user_impersonation_end(r);
    EXPECT_EQ(r.token, nullptr);
    EXPECT_EQ(r.user, u"");
    EXPECT_TRUE(cl::is_admin_group_member());   // back to the process's identity
    EXPECT_EQ(trace, "Impersonating user [alice]\nReverting from user [alice]\nImpersonating user [bob]\n"
                     "Reverting from user [bob]\n");
}

TEST_F(impersonation_fixture, failures_trace_the_user_and_never_the_password)
{
    struct row {
        int32_t level;
        std::string trace;
    };
    const row rows[] = {
        {0, ""},
        {1, "User login failure: alice (1326)\n"},
        {3, "User login failure: alice (1326)\n   user: [alice]\n"},
    };
    for (const row& r : rows) {
        trace.clear();
        cl::user_impersonation imp;
        imp.trace_level = r.level;
        EXPECT_FALSE(cl::user_impersonation_begin(imp, u"alice", u"wrong secret", interactive));
        EXPECT_EQ(imp.token, nullptr);
        EXPECT_EQ(trace, r.trace) << r.level;
        EXPECT_EQ(trace.find("wrong secret"), std::string::npos);
    }
}

TEST_F(impersonation_fixture, a_new_password_for_the_held_user_is_checked)
{
    cl::user_impersonation r;
    r.trace_level = 1;
    ASSERT_TRUE(cl::user_impersonation_begin(r, u"alice", u"alice pw", interactive));
    EXPECT_FALSE(cl::user_impersonation_begin(r, u"alice", u"guess", interactive));
    EXPECT_EQ(r.token, nullptr);                // the held identity is given up, not lent
    EXPECT_TRUE(cl::is_admin_group_member());   // the thread runs as the process again
    EXPECT_EQ(trace, "User login failure: alice (1326)\n");
    ASSERT_TRUE(cl::user_impersonation_begin(r, u"alice", u"alice pw", interactive));
    ASSERT_TRUE(win::set_local_account(u"alice", u"changed", false));
    EXPECT_TRUE(cl::user_impersonation_begin(r, u"alice", u"changed", interactive));   // checked, and right
}

TEST_F(impersonation_fixture, the_restricted_identity_and_idle_ends)
{
    cl::user_impersonation r;
    r.trace_level = 2;
    cl::user_impersonation_end(r);   // idle: nothing happens, nothing is written
    EXPECT_EQ(trace, "");
    ASSERT_TRUE(cl::user_impersonation_begin(r, u"", u"ignored", interactive));
    const win::handle first = r.token;
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(cl::user_impersonation_begin(r, u"", u"", interactive));
    EXPECT_EQ(r.token, first);
    EXPECT_TRUE(cl::is_admin_group_member());   // present for denial only
    EXPECT_EQ(cl::admin_status_text(), "User is member of admin group; does NOT have full admin rights\n");
    {
        cl::user_impersonation scoped;
        ASSERT_TRUE(cl::user_impersonation_begin(scoped, u"bob", u"bob pw", interactive));
    }   // the destructor reverts
    EXPECT_EQ(cl::admin_status_text(), "User is member of admin group; has full admin rights\n");
    EXPECT_EQ(trace, "Impersonating user []\n");
}

// The level of the thread's token: none while the thread runs as the
// process, full impersonation while it runs as a user or as the restricted
// process identity, none again once that ends.
TEST_F(impersonation_fixture, thread_impersonation_level_follows_the_thread)
{
    EXPECT_EQ(cl::thread_impersonation_level(), cl::impersonation_none);
    cl::user_impersonation r;
    ASSERT_TRUE(cl::user_impersonation_begin(r, u"", u"", interactive));
    EXPECT_EQ(cl::thread_impersonation_level(), int32_t(win::security_impersonation));
    cl::user_impersonation_end(r);
    EXPECT_EQ(cl::thread_impersonation_level(), cl::impersonation_none);
    ASSERT_TRUE(cl::user_impersonation_begin(r, u"alice", u"alice pw", interactive));
    EXPECT_EQ(cl::thread_impersonation_level(), int32_t(win::security_impersonation));
    // Another thread has no token of its own.
    int32_t other = 0;
    std::thread([&other] { other = cl::thread_impersonation_level(); }).join();
    EXPECT_EQ(other, cl::impersonation_none);
}

}  // namespace
