// security_test.cpp: accounts log on only with their password, tokens carry
// their groups, restricted tokens deny, impersonation belongs to a thread.
#include "platform/win32/security/accounts.h"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/machine/test_root.h"
#include "platform/win32/sync/thread.h"
#include "platform/win32/sync/win_error.h"

namespace {

// Exercises accounts, tokens, impersonation, the computer's name and the account table's file mode
// through the public calls. The tests set up their own test_root first, so accounts made in one do
// not reach the next. admins() and member() turn the question "is this an administrator" into one
// call, which the logon and impersonation tests use to tell identities apart.
win::sid admins()
{
    win::sid s;
    uint32_t size = win::security_max_sid_size;
    EXPECT_TRUE(win::create_well_known_sid(win::well_known_sid_type::builtin_administrators, nullptr, &s, &size));
    return s;
}

// With a null token the answer is for the calling thread: its impersonated identity if it has one,
// the process's otherwise. The impersonation test relies on this to see the identity change
// without opening a token.
bool member(win::handle token, const win::sid& group)
{
    bool is = false;
    EXPECT_TRUE(win::check_token_membership(token, &group, &is));
    return is;
}

TEST(security, accounts_log_on_with_their_password_only)
{
    machine::test_root root;
    ASSERT_TRUE(win::set_local_account(u"alice", u"s3cret pass", false));
    ASSERT_TRUE(win::set_local_account(u"boss", u"b", true));
    std::stringstream table;
    table << std::ifstream(root.path() / "security" / "accounts").rdbuf();
    EXPECT_EQ(table.str().find("s3cret"), std::string::npos);   // kept as a salted hash

    struct row {
        const char16_t *user, *domain, *password;
        bool ok;
    };
    // Names match in any case ("ALICE") while passwords do not ("s3cret Pass"), and a null domain
    // counts as the local machine like ".". The failing rows share one error, so a caller cannot
    // tell an unknown name from a wrong password.
    const row rows[] = {
        {u"alice", u".", u"s3cret pass", true},   {u"ALICE", nullptr, u"s3cret pass", true},
        {u"alice", u".", u"s3cret Pass", false},  {u"alice", u".", u"", false},
        {u"alice", u"ELSEWHERE", u"s3cret pass", false}, {u"nobody", u".", u"s3cret pass", false},
    };
    for (const row& r : rows) {
        win::handle token = nullptr;
        EXPECT_EQ(win::logon_user_w(r.user, r.domain, r.password, win::logon32_logon_interactive,
                                    win::logon32_provider_default, &token),
                  r.ok);
        if (r.ok) {
            EXPECT_FALSE(member(token, admins()));
            win::close_handle(token);
        } else {
            EXPECT_EQ(win::get_last_error(), win::error_logon_failure);
        }
    }
    win::handle token = nullptr;
    ASSERT_TRUE(win::logon_user_w(u"boss", u".", u"b", win::logon32_logon_interactive, 0, &token));
    EXPECT_TRUE(member(token, admins()));
    win::close_handle(token);

    ASSERT_TRUE(win::set_local_account(u"alice", u"new", false));   // a new password replaces the old
    // The old password must fail before the new one is tried, which shows that the entry was
    // replaced and not added beside the first.
    EXPECT_FALSE(win::logon_user_w(u"alice", u".", u"s3cret pass", win::logon32_logon_interactive, 0, &token));
    ASSERT_TRUE(win::logon_user_w(u"alice", u".", u"new", win::logon32_logon_interactive, 0, &token));
    win::close_handle(token);
    EXPECT_TRUE(win::delete_local_account(u"alice"));
    EXPECT_FALSE(win::logon_user_w(u"alice", u".", u"new", win::logon32_logon_interactive, 0, &token));
    EXPECT_FALSE(win::set_local_account(u"", u"x", false));
    EXPECT_FALSE(win::set_local_account(u"a\tb", u"x", false));
}

TEST(security, impersonation_is_the_calling_threads_and_restricted_tokens_deny)
{
    machine::test_root root;
    ASSERT_TRUE(win::set_local_account(u"alice", u"pw", false));
    win::handle process = nullptr, user = nullptr, restricted = nullptr, probe = nullptr;
    ASSERT_TRUE(win::open_process_token(nullptr, win::token_query, &process));
    EXPECT_TRUE(member(nullptr, admins()));   // the tests run as root
    // Nothing has been impersonated on this thread yet, so there is no thread token to open,
    // although the process token exists.
    EXPECT_FALSE(win::open_thread_token(win::current_thread_pseudo_handle, win::token_query, false, &probe));
    EXPECT_EQ(win::get_last_error(), win::error_no_token);

    ASSERT_TRUE(win::logon_user_w(u"alice", u".", u"pw", win::logon32_logon_interactive, 0, &user));
    ASSERT_TRUE(win::impersonate_logged_on_user(user));
    EXPECT_FALSE(member(nullptr, admins()));
    bool other_thread_admin = false;
    // The join comes before the flag is read, so the other thread's write is complete by then.
    std::thread([&] { other_thread_admin = member(nullptr, admins()); }).join();
    EXPECT_TRUE(other_thread_admin);   // the other thread still runs as the process
    ASSERT_TRUE(win::open_thread_token(win::current_thread_pseudo_handle, win::token_query, false, &probe));
    win::token_information info;
    ASSERT_TRUE(win::get_token_information(probe, win::token_information_class::user, info));
    std::u16string text;
    ASSERT_TRUE(win::convert_sid_to_string_sid_w(&info.user, text));
    // This is the machine's SID, S-1-5-21-1000-1000-1000, with the account's own number 3000 added
    // at the end.
    EXPECT_EQ(text, u"S-1-5-21-1000-1000-1000-3000");
    win::close_handle(probe);
    // Closing the probe handle did not end the impersonation; that takes this call.
    EXPECT_TRUE(win::revert_to_self());
    EXPECT_TRUE(member(nullptr, admins()));

    const win::sid_and_attributes disable[] = {{admins(), 0}};
    // The list names one group to disable, and the counts of the two other lists are 0, so their
    // pointers may be null.
    ASSERT_TRUE(win::create_restricted_token(process, 0, 1, disable, 0, nullptr, 0, nullptr, &restricted));
    EXPECT_FALSE(member(restricted, admins()));
    ASSERT_TRUE(win::get_token_information(restricted, win::token_information_class::groups, info));
    bool deny_only = false;
    for (const auto& g : info.groups)
        if (win::equal_sid(&g.group, &disable[0].group)) deny_only = g.attributes & win::se_group_use_for_deny_only;
    EXPECT_TRUE(deny_only);   // still present, for denial only
    EXPECT_TRUE(member(process, admins()));   // the original keeps it

    win::token_information dacl;
    // info.user still holds alice's SID from the earlier query, because the query for groups wrote
    // only the groups field.
    dacl.default_dacl.entries.push_back({win::access_allowed_ace_type, 0, 1, info.user});
    ASSERT_TRUE(win::set_token_information(restricted, win::token_information_class::default_dacl, dacl));
    ASSERT_TRUE(win::get_token_information(restricted, win::token_information_class::default_dacl, info));
    EXPECT_EQ(info.default_dacl.entries.size(), 1u);
    // The default DACL is the one class that can be set; a token's user is fixed when it is made.
    EXPECT_FALSE(win::set_token_information(restricted, win::token_information_class::user, dacl));
    for (win::handle h : {process, user, restricted}) win::close_handle(h);
}

TEST(security, computer_name_and_its_account)
{
    machine::test_root root;
    // Room for the longest name, 15 characters, and its NUL.
    char16_t name[16];
    uint32_t size = 16;
    ASSERT_TRUE(win::get_computer_name_w(name, &size));
    EXPECT_GT(size, 0u);
    EXPECT_LE(size, 15u);
    // One character holds just the NUL, so a name of at least one letter cannot fit and the call
    // must report the length plus one.
    uint32_t small = 1;
    EXPECT_FALSE(win::get_computer_name_w(name, &small));
    EXPECT_EQ(small, size + 1);

    win::sid s;
    char16_t domain[64];
    uint32_t sid_size = 0, domain_size = 0, use = 0;
    // Null buffers with sizes of 0 ask for the sizes needed; the second call then passes these
    // same variables back unchanged.
    EXPECT_FALSE(win::lookup_account_name_w(nullptr, name, nullptr, &sid_size, nullptr, &domain_size, &use));
    // 8 bytes of header and four sub-authorities (21, 1000, 1000, 1000) of 4 bytes: 8 + 16 = 24.
    EXPECT_EQ(sid_size, 24u);
    EXPECT_EQ(domain_size, size + 1);
    ASSERT_TRUE(win::lookup_account_name_w(nullptr, name, &s, &sid_size, domain, &domain_size, &use));
    std::u16string text;
    ASSERT_TRUE(win::convert_sid_to_string_sid_w(&s, text));
    EXPECT_EQ(text, u"S-1-5-21-1000-1000-1000");
    EXPECT_EQ(std::u16string(domain), std::u16string(name));
    // Both sizes are ample here, so the failure can come only from the unknown name and not from a
    // short buffer.
    sid_size = domain_size = 64;
    EXPECT_FALSE(win::lookup_account_name_w(nullptr, u"nobody", &s, &sid_size, domain, &domain_size, &use));
    EXPECT_EQ(win::get_last_error(), win::error_none_mapped);
}

TEST(accounts, the_table_is_made_readable_by_its_owner_only_from_the_start)
{
    machine::test_root root;
    const std::filesystem::path dir = root.path() / "security";
    // The folder must exist before it can be watched, and making it here keeps its creation out of
    // the events.
    std::filesystem::create_directories(dir);
    // A change of mode after creation would show as an attribute event.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, dir.c_str(), IN_CREATE | IN_ATTRIB), 0);
    // With no mask the file gets exactly the mode its creator asks for, so a usual mask such as
    // 022 or 077 cannot hide a request that is too wide.
    const mode_t old_mask = ::umask(0);
    ASSERT_TRUE(win::set_local_account(u"carol", u"pw", false));
    ::umask(old_mask);
    bool created = false, changed = false;
    // The events are read in place through a cast pointer, so the buffer needs the alignment of
    // inotify_event.
    alignas(inotify_event) char buffer[4096];
    // The watch is non-blocking: once the queue is empty read returns -1 and the loop ends instead
    // of waiting.
    for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
        for (char* p = buffer; p < buffer + n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(p);
            if (e->mask & IN_CREATE) created = true;
            if (e->mask & IN_ATTRIB) changed = true;
            // Records vary in length: a fixed part, then len bytes of file name with its padding.
            p += sizeof(inotify_event) + e->len;
        }
    }
    ::close(watch);
    EXPECT_TRUE(created);
    // A creation without an attribute event, together with mode 0600 below, shows that the file
    // was never open to others, not even briefly.
    EXPECT_FALSE(changed);
    struct stat st{};
    ASSERT_EQ(::stat((dir / "accounts").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
