// setup_registry_test.cpp: setup's registry additions on the machine's
// registry, and the ini key test of a cached file.
#include "installer/tasks/setup_registry.h"

#include <gtest/gtest.h>

#include "common/ini/cached_ini.h"
#include "installer/tasks/tests/setup_fixture.h"

namespace {

using setup_registry = setup_fixture;

// These tests run setup's registry helpers on a real key tree in the test's machine root and check
// their results, including the status left in the key object, then check how the cached ini file
// answers after a deletion. Registry changes made through a path must be visible through a key
// that is already open.
TEST_F(setup_registry, subkeys_values_and_deletions)
{
    cl::winreg_key key;
    ASSERT_TRUE(cl::winreg_create(key, u"Software\\T", win::hkey_local_machine, 0, win::key_all_access));
    // The old entry shows that the listing replaces the vector's content, even when the key has no
    // subkeys.
    std::vector<std::u16string> names{u"stale"};
    EXPECT_TRUE(setup::winreg_enum_subkeys(key, names));
    EXPECT_TRUE(names.empty());
    for (const char16_t* sub : {u"Software\\T\\b", u"Software\\T\\a", u"Software\\T\\ccc"}) {
        cl::winreg_key child;
        ASSERT_TRUE(cl::winreg_create(child, sub, win::hkey_local_machine, 0, win::key_all_access));
    }
    EXPECT_TRUE(setup::winreg_enum_subkeys(key, names));
    // Sorted first, so the test does not depend on the order in which subkeys are listed.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::u16string>{u"a", u"b", u"ccc"}));

    uint32_t type = 0;
    // Cleared so that the 2, file not found, can only come from the query below.
    key.status = 0;
    EXPECT_FALSE(setup::reg_query_value(key, u"missing", type));
    EXPECT_EQ(key.status, 2);
    // The single byte E9 must arrive in the registry as the character U+00E9, converted from the
    // ANSI code page.
    EXPECT_TRUE(setup::reg_set_value(key, u"text", std::string("caf\xe9")));   // ANSI
    EXPECT_TRUE(setup::reg_query_value(key, u"text", type));
    EXPECT_EQ(type, win::reg_sz);
    std::u16string text;
    EXPECT_TRUE(cl::winreg_query_string(key, u"text", text));
    EXPECT_EQ(text, u"caf\u00e9");

    // A missing key is a failure, but a value missing from an existing key counts as deleted.
    EXPECT_FALSE(setup::winreg_delete_key_value(u"Software\\Missing", nullptr, u"text"));
    EXPECT_TRUE(setup::winreg_delete_key_value(u"Software\\T", nullptr, u"absent"));
    EXPECT_TRUE(setup::winreg_delete_key_value(u"Software\\T", nullptr, u"text"));
    EXPECT_FALSE(setup::reg_query_value(key, u"text", type));

    cl::winreg_key reopened;
    EXPECT_TRUE(setup::reg_key_open_w(reopened, u"Software\\T\\a", win::hkey_local_machine, win::key_read));
    EXPECT_FALSE(setup::reg_key_open_w(reopened, u"Software\\T\\z", win::hkey_local_machine, win::key_read));
}

TEST_F(setup_registry, a_key_deleted_in_the_cache_no_longer_exists)
{
    put("s.ini", "[A]\nk=1\nj=2\n");
    cl::cached_ini ini;
    ini.set_file(u"C:\\s.ini", false);
    // Section and key names are matched without regard to case.
    EXPECT_TRUE(ini.key_exists(u"a", u"K"));
    EXPECT_FALSE(ini.key_exists(u"A", u"x"));
    EXPECT_FALSE(ini.key_exists(u"B", u"k"));
    ASSERT_TRUE(ini.delete_key(u"A", u"k"));
    EXPECT_FALSE(ini.key_exists(u"A", u"k"));   // not yet written back
    EXPECT_TRUE(ini.key_exists(u"A", u"j"));
    EXPECT_EQ(get("s.ini"), "[A]\nk=1\nj=2\n");
}

}  // namespace
