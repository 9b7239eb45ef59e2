// key_security_test.cpp: SIDs, merging explicit entries into an access list,
// and a key's access list read and written through its handle.
#include "platform/win32/registry/key_security.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/machine/test_root.h"
#include "platform/win32/file/error_map.h"

namespace {

struct sid_holder {
    win::sid* s = nullptr;
    ~sid_holder() { win::free_sid(s); }
};

win::sid make_sid(std::initializer_list<uint32_t> subs, uint8_t authority = 5)
{
    win::sid s;
    s.identifier_authority[5] = authority;
    for (uint32_t v : subs) s.sub_authority[s.sub_authority_count++] = v;
    return s;
}

std::string text_of(const win::sid& s)
{
    std::u16string t = win::sid_to_string(s);
    return std::string(t.begin(), t.end());
}

// An access list as "allow S-1-5-32-545 0x80000000 3; deny ..." for tables.
std::string list_text(const win::acl& a)
{
    std::string out;
    for (const win::ace& e : a.entries) {
        if (!out.empty()) out += "; ";
        out += e.type == win::access_allowed_ace_type ? "allow " : "deny ";
        char mask[16];
        std::snprintf(mask, sizeof mask, "%#x", e.mask);
        out += text_of(e.trustee) + " " + mask + " " + std::to_string(e.flags);
    }
    return out;
}

TEST(sid, built_by_authority_and_written_as_text)
{
    sid_holder users;
    ASSERT_TRUE(win::allocate_and_initialize_sid(&win::security_nt_authority, 2, win::security_builtin_domain_rid,
                                                 win::domain_alias_rid_users, 0, 0, 0, 0, 0, 0, &users.s));
    EXPECT_EQ(text_of(*users.s), "S-1-5-32-545");
    sid_holder none;
    EXPECT_FALSE(win::allocate_and_initialize_sid(&win::security_nt_authority, 0, 0, 0, 0, 0, 0, 0, 0, 0, &none.s));
    EXPECT_EQ(none.s, nullptr);
    EXPECT_FALSE(win::allocate_and_initialize_sid(&win::security_nt_authority, 9, 0, 0, 0, 0, 0, 0, 0, 0, &none.s));
    EXPECT_EQ(text_of(make_sid({18})), "S-1-5-18");
}

TEST(set_entries_in_acl, each_mode_merges_as_documented)
{
    win::sid users = make_sid({32, 545}), system = make_sid({18}), world = make_sid({0}, 1);
    win::acl start;
    start.entries = {{win::access_allowed_ace_type, 0, 0x1, users}, {win::access_allowed_ace_type, 0, 0xF003F, system}};
    struct row {
        const char* what;
        win::access_mode mode;
        const win::sid* who;
        uint32_t mask, inheritance;
        std::string expected;
    };
    const row rows[] = {
        {"grant adds to the trustee's entry", win::access_mode::grant, &users, 0x80000000, 0,
         "allow S-1-5-32-545 0x80000001 0; allow S-1-5-18 0xf003f 0"},
        {"grant with other inheritance is an entry of its own", win::access_mode::grant, &users, 0x2, 3,
         "allow S-1-5-32-545 0x1 0; allow S-1-5-18 0xf003f 0; allow S-1-5-32-545 0x2 3"},
        {"set replaces what the trustee had", win::access_mode::set, &users, 0x80000002, 3,
         "allow S-1-5-18 0xf003f 0; allow S-1-5-32-545 0x80000002 3"},
        {"deny goes in front", win::access_mode::deny, &world, 0x2, 0,
         "deny S-1-1-0 0x2 0; allow S-1-5-32-545 0x1 0; allow S-1-5-18 0xf003f 0"},
        {"revoke removes the trustee's entries", win::access_mode::revoke, &system, 0, 0,
         "allow S-1-5-32-545 0x1 0"},
        {"a new trustee is appended", win::access_mode::grant, &world, 0x20019, 0,
         "allow S-1-5-32-545 0x1 0; allow S-1-5-18 0xf003f 0; allow S-1-1-0 0x20019 0"},
    };
    for (const row& r : rows) {
        win::explicit_access_w e;
        e.access_permissions = r.mask;
        e.mode = r.mode;
        e.inheritance = r.inheritance;
        e.trustee.name = const_cast<win::sid*>(r.who);
        win::acl* merged = nullptr;
        ASSERT_EQ(win::set_entries_in_acl_w(1, &e, &start, &merged), 0u) << r.what;
        EXPECT_EQ(list_text(*merged), r.expected) << r.what;
        win::local_free(merged);
    }
    // Without an old list the entries make a new one; trustees by name and
    // unknown modes are refused.
    win::explicit_access_w e;
    e.access_permissions = 0x1;
    e.mode = win::access_mode::grant;
    e.trustee.name = &users;
    win::acl* made = nullptr;
    ASSERT_EQ(win::set_entries_in_acl_w(1, &e, nullptr, &made), 0u);
    EXPECT_EQ(list_text(*made), "allow S-1-5-32-545 0x1 0");
    win::local_free(made);
    e.trustee.form = win::trustee_form::is_name;
    EXPECT_EQ(win::set_entries_in_acl_w(1, &e, nullptr, &made), win::error_invalid_parameter);
    EXPECT_EQ(made, nullptr);
    e.trustee.form = win::trustee_form::is_sid;
    e.mode = win::access_mode(9);
    EXPECT_EQ(win::set_entries_in_acl_w(1, &e, nullptr, &made), win::error_invalid_parameter);
}

struct key_security : ::testing::Test {
    machine::test_root root;
};

TEST_F(key_security, a_key_keeps_its_list_and_handles_need_their_rights)
{
    win::hkey key = nullptr;
    ASSERT_EQ(win::reg_create_key_ex_w(win::hkey_local_machine, u"SOFTWARE\\Classes\\CLSID\\x", 0, nullptr, 0,
                                       win::key_all_access, nullptr, &key, nullptr), 0);
    win::acl* dacl = nullptr;
    win::security_descriptor* sd = nullptr;
    ASSERT_EQ(win::get_security_info(key, win::se_object_type::registry_key, win::dacl_security_information, nullptr,
                                     nullptr, &dacl, nullptr, &sd), 0u);
    ASSERT_NE(dacl, nullptr);
    EXPECT_TRUE(dacl->entries.empty());   // the default access
    win::local_free(sd);

    win::acl list;
    list.entries = {{win::access_allowed_ace_type, 3, 0x80000002, make_sid({32, 545})}};
    ASSERT_EQ(win::set_security_info(key, win::se_object_type::registry_key, win::dacl_security_information, nullptr,
                                     nullptr, &list, nullptr), 0u);
    // Read back through another handle of the same key.
    win::hkey reader = nullptr;
    ASSERT_EQ(win::reg_open_key_ex_w(win::hkey_classes_root, u"clsid\\X", 0, win::key_read, &reader), 0);
    ASSERT_EQ(win::get_security_info(reader, win::se_object_type::registry_key, win::dacl_security_information,
                                     nullptr, nullptr, &dacl, nullptr, &sd), 0u);
    EXPECT_EQ(list_text(*dacl), "allow S-1-5-32-545 0x80000002 3");
    win::local_free(sd);

    // Reading the list needs read_control, writing it write_dac.
    win::hkey bare = nullptr;
    ASSERT_EQ(win::reg_open_key_ex_w(win::hkey_classes_root, u"clsid\\X", 0, win::key_query_value, &bare), 0);
    EXPECT_EQ(win::get_security_info(bare, win::se_object_type::registry_key, win::dacl_security_information, nullptr,
                                     nullptr, &dacl, nullptr, &sd), win::error_access_denied);
    EXPECT_EQ(sd, nullptr);
    EXPECT_EQ(win::set_security_info(reader, win::se_object_type::registry_key, win::dacl_security_information,
                                     nullptr, nullptr, &list, nullptr), win::error_access_denied);
    // Only a key's discretionary list is kept.
    EXPECT_EQ(win::get_security_info(key, win::se_object_type::file, win::dacl_security_information, nullptr, nullptr,
                                     &dacl, nullptr, &sd), win::error_invalid_parameter);
    EXPECT_EQ(win::set_security_info(key, win::se_object_type::registry_key, 1, nullptr, nullptr, &list, nullptr),
              win::error_invalid_parameter);
    // A deleted key answers for its handle.
    ASSERT_EQ(win::reg_delete_key_w(win::hkey_classes_root, u"CLSID\\x"), 0);
    EXPECT_EQ(win::get_security_info(key, win::se_object_type::registry_key, win::dacl_security_information, nullptr,
                                     nullptr, &dacl, nullptr, &sd), win::error_key_deleted);
    for (win::hkey h : {key, reader, bare}) win::reg_close_key(h);
}

}  // namespace
