// winreg_key_test.cpp: the programs' Win32 key wrapper, and values crossing
// between the kernel's registry front end and the Win32 one.
#include "common/registry/winreg_key.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#if !KORVALUNE_KERNEL
#include "common/registry/reg_key.h"
#include "platform/machine/test_root.h"
#include "platform/nt/registry.h"
#include "platform/win32/file/file.h"

namespace {

// Takes the programs' Win32 key wrapper through whole rounds: values are written with its setters,
// as raw bytes where the layout matters, then read back through the typed, string and multi-string
// queries. Other tests build and remove a tree of keys, and change a key's access list, which
// access_of turns into text that can be compared after a step. The last test writes through the
// native wrapper and reads through Win32, then the other way round, so both have to reach the same
// keys. Each test holds a machine::test_root while it runs.
struct winreg_key_test : ::testing::Test {
    machine::test_root root;
};

TEST_F(winreg_key_test, strings_are_read_whole_without_their_nuls)
{
    cl::winreg_key key;
    ASSERT_TRUE(cl::winreg_create(key, u"Software\\Tumo\\Korvalune", nullptr, 0, win::key_all_access));
    // 300 units and the NUL take 602 bytes, more than the 256 the string query offers first, so
    // this value goes through its second read.
    std::u16string long_text(300, u'q');
    ASSERT_TRUE(cl::winreg_set_value(key, u"long", long_text.c_str(), uint32_t((long_text.size() + 1) * 2), win::reg_sz));
    // The literal's own NUL follows the written one: 4 units, 8 bytes, of which the query has to
    // drop the last two units.
    const char16_t two_nuls[] = u"ab\0";
    ASSERT_TRUE(cl::winreg_set_value(key, u"nuls", two_nuls, sizeof two_nuls, win::reg_sz));
    uint32_t d = 9;
    ASSERT_TRUE(cl::winreg_set_value(key, u"number", &d, 4, win::reg_dword));
    std::u16string out;
    EXPECT_TRUE(cl::winreg_query_string(key, u"long", out));
    EXPECT_EQ(out, long_text);
    EXPECT_TRUE(cl::winreg_query_string(key, u"nuls", out));
    EXPECT_EQ(out, u"ab");
    out = u"kept";
    EXPECT_FALSE(cl::winreg_query_string(key, u"number", out));
    // The registry call itself worked and only the type was refused, so status stays 0; the
    // returned bool is what tells the failure.
    EXPECT_EQ(key.status, 0);
    EXPECT_EQ(out, u"kept");
    std::string narrow = "x";
    EXPECT_FALSE(cl::winreg_query_narrow_string(key, u"missing", narrow));
    // The narrow query clears its output on failure, where the wide one above leaves it.
    EXPECT_EQ(narrow, "");
    uint64_t q = 0;
    EXPECT_FALSE(cl::winreg_query_value(key, u"number", &q, 8, win::reg_dword));
    // The 4-byte value fits in 8 bytes and the registry call succeeds; the wrapper sets 234 itself
    // because the sizes differ.
    EXPECT_EQ(key.status, 234);
    EXPECT_TRUE(cl::winreg_query_value(key, u"number", &q, 4, win::reg_dword));

    cl::reg_key native;   // the programs' native wrapper reads it whole too
    ASSERT_TRUE(cl::reg_key_open(native, u"\\REGISTRY\\MACHINE\\Software\\Tumo\\Korvalune", nullptr, nt::key_read));
    EXPECT_TRUE(cl::reg_key_query_string(native, u"nuls", out));
    EXPECT_EQ(out, u"ab");
    EXPECT_TRUE(cl::reg_key_query(native, u"long", out));
    EXPECT_EQ(out.size(), 301u);
}

TEST_F(winreg_key_test, multi_strings_stop_at_the_first_empty_one)
{
    cl::winreg_key key;
    ASSERT_TRUE(cl::winreg_create(key, u"Software\\Multi", nullptr, 0, win::key_all_access));
    // The units are a, NUL, b, NUL, NUL, c, NUL, NUL; the empty string at the fifth unit ends the
    // list, so c is never reached.
    const char16_t raw[] = u"a\0b\0\0c\0";
    ASSERT_TRUE(cl::winreg_set_value(key, u"list", raw, sizeof raw, win::reg_multi_sz));
    std::vector<std::u16string> out;
    EXPECT_TRUE(cl::winreg_query_multi_sz(key, u"list", out));
    EXPECT_EQ(out, (std::vector<std::u16string>{u"a", u"b"}));
    const char16_t open_end[] = {u'x', u'y'};   // no terminator at all
    ASSERT_TRUE(cl::winreg_set_value(key, u"open", open_end, sizeof open_end, win::reg_multi_sz));
    EXPECT_TRUE(cl::winreg_query_multi_sz(key, u"open", out));
    EXPECT_EQ(out, std::vector<std::u16string>{u"xy"});
    // An odd length: the strings, their NULs, then one stray byte.
    const uint8_t odd[] = {'a', 0, 'b', 0, 0, 0, 'c', 0, 0, 0, 0, 0, 'z'};
    // Of the 13 bytes the even part of 12 holds ab, NUL, c, NUL, NUL; the z behind it must not
    // become a third string.
    ASSERT_TRUE(cl::winreg_set_value(key, u"odd", odd, sizeof odd, win::reg_multi_sz));
    EXPECT_TRUE(cl::winreg_query_multi_sz(key, u"odd", out));
    EXPECT_EQ(out, (std::vector<std::u16string>{u"ab", u"c"}));
    const uint8_t odd_open[] = {'x', 0, 'y'};   // odd and without a terminator
    ASSERT_TRUE(cl::winreg_set_value(key, u"odd open", odd_open, sizeof odd_open, win::reg_multi_sz));
    EXPECT_TRUE(cl::winreg_query_multi_sz(key, u"odd open", out));
    EXPECT_EQ(out, std::vector<std::u16string>{u"x"});
    ASSERT_TRUE(cl::winreg_set_multi_sz(key, u"set", {u"one", u"two"}));
    EXPECT_TRUE(cl::winreg_query_multi_sz(key, u"set", out));
    EXPECT_EQ(out, (std::vector<std::u16string>{u"one", u"two"}));
    // An empty list is stored as one NUL, 2 bytes, so the read succeeds with no strings instead of
    // failing.
    ASSERT_TRUE(cl::winreg_set_multi_sz(key, u"empty", {}));
    EXPECT_TRUE(cl::winreg_query_multi_sz(key, u"empty", out));
    EXPECT_TRUE(out.empty());
}

TEST_F(winreg_key_test, trees_are_deleted_whole_and_missing_things_count_as_deleted)
{
    // Each write creates the keys above its own, so four calls make a tree with T at the top and
    // deep three levels below it.
    for (const char16_t* k : {u"Software\\T\\a\\x", u"Software\\T\\a\\y", u"Software\\T\\b\\z\\deep", u"Software\\T\\c"})
        ASSERT_TRUE(cl::winreg_write_string(nullptr, k, u"v", u"1"));
    EXPECT_TRUE(cl::winreg_delete_key_tree(u"Software\\T", nullptr));
    cl::winreg_key key;
    EXPECT_FALSE(cl::winreg_open(key, u"Software\\T", nullptr, win::key_read));
    EXPECT_EQ(key.status, 2);
    EXPECT_TRUE(cl::winreg_delete_key_tree(u"Software\\T", nullptr));
    EXPECT_TRUE(cl::winreg_delete_key(u"Software\\T", nullptr));
    ASSERT_TRUE(cl::winreg_open(key, u"Software", nullptr, win::key_all_access));
    EXPECT_TRUE(cl::winreg_delete_value(key, u"never there"));
    EXPECT_TRUE(cl::hklm_software_readable());
}

// The key's access list as "S-1-5-32-545 0x80000002 3; ..." (allowed entries).
std::string access_of(const char16_t* sub_key)
{
    cl::winreg_key key;
    if (!cl::winreg_open(key, sub_key, nullptr, win::key_read)) return "no key";
    win::acl* dacl = nullptr;
    win::security_descriptor* sd = nullptr;
    if (win::get_security_info(key.hkey, win::se_object_type::registry_key, win::dacl_security_information, nullptr,
                               nullptr, &dacl, nullptr, &sd) != 0)
        return "unreadable";
    std::string out;
    for (const win::ace& e : dacl->entries) {
        const std::u16string who = win::sid_to_string(e.trustee);
        char rest[32];
        std::snprintf(rest, sizeof rest, " %#x %u", e.mask, unsigned(e.flags));
        out += (out.empty() ? "" : "; ") + std::string(e.type ? "deny " : "") + std::string(who.begin(), who.end()) + rest;
    }
    // The list lies inside the descriptor, so sd is freed only after the loop has read the
    // entries.
    win::local_free(sd);
    return out;
}

TEST_F(winreg_key_test, users_are_granted_access_in_the_keys_list)
{
    // Written through HKEY_CLASSES_ROOT and read back under Software\Classes of the local machine,
    // where this class is expected to be stored.
    ASSERT_TRUE(cl::winreg_write_string(win::hkey_classes_root, u"CLSID\\{K}", u"", u"class"));
    EXPECT_EQ(access_of(u"Software\\Classes\\CLSID\\{K}"), "");   // the default access
    // As the COM registration does it: generic read and set, inherited.
    EXPECT_TRUE(cl::grant_users_key_access(u"CLSID\\{K}", win::hkey_classes_root, win::generic_read, 2, true));
    // Flags 3 are the object and container inherit bits, 1 and 2.
    EXPECT_EQ(access_of(u"Software\\Classes\\CLSID\\{K}"), "S-1-5-32-545 0x80000000 3");
    // Granting more adds to the entry; set replaces it.
    EXPECT_TRUE(cl::grant_users_key_access(u"Software\\Classes\\CLSID\\{K}", nullptr, 0x2, 1, true));
    // Mode 1 merges the rights: 0x80000000 with 0x2 is 0x80000002, and there is still one entry.
    EXPECT_EQ(access_of(u"Software\\Classes\\CLSID\\{K}"), "S-1-5-32-545 0x80000002 3");
    EXPECT_TRUE(cl::grant_users_key_access(u"Software\\Classes\\CLSID\\{K}", nullptr, 0x20019, 2, false));
    // Mode 2 drops the earlier rights and their inheritance as well, so the flags go to 0.
    EXPECT_EQ(access_of(u"Software\\Classes\\CLSID\\{K}"), "S-1-5-32-545 0x20019 0");
    // Another trustee through set_object_acl keeps the Users entry.
    win::sid system;
    // The authority is six bytes with the highest first, so 5 in the last byte and sub-authority
    // 18 give S-1-5-18.
    system.identifier_authority[5] = 5;
    system.sub_authority_count = 1;
    system.sub_authority[0] = 18;
    cl::winreg_key key;
    ASSERT_TRUE(cl::winreg_open(key, u"Software\\Classes\\CLSID\\{K}", nullptr, win::key_all_access));
    EXPECT_TRUE(cl::set_object_acl(key.hkey, win::se_object_type::registry_key, &system, 0x1, 3, false));
    // The deny entry was added last but stands first, the order in which Windows expects a list to
    // be checked.
    EXPECT_EQ(access_of(u"Software\\Classes\\CLSID\\{K}"), "deny S-1-5-18 0x1 0; S-1-5-32-545 0x20019 0");
    // Without the rights to read and write the list, or without a key, nothing is granted.
    ASSERT_TRUE(cl::winreg_open(key, u"Software\\Classes\\CLSID\\{K}", nullptr, win::key_read));
    EXPECT_FALSE(cl::set_object_acl(key.hkey, win::se_object_type::registry_key, &system, 0x1, 1, false));
    EXPECT_FALSE(cl::set_object_acl(key.hkey, win::se_object_type::file, &system, 0x1, 1, false));
    EXPECT_FALSE(cl::grant_users_key_access(u"Software\\Nowhere", nullptr, win::generic_read, 2, true));
    EXPECT_EQ(access_of(u"Software\\Classes\\CLSID\\{K}"), "deny S-1-5-18 0x1 0; S-1-5-32-545 0x20019 0");
}

TEST_F(winreg_key_test, values_cross_between_the_kernel_and_win32_front_ends)
{
    // The driver writes its service key through the native calls ...
    cl::reg_key native;
    ASSERT_TRUE(cl::reg_key_create(native, u"SYSTEM\\CurrentControlSet\\Services\\Korvalune\\param", nullptr, 0,
                                   nt::key_all_access));
    uint32_t speed = 100000;
    ASSERT_TRUE(cl::reg_key_set(native, u"max_speed", &speed, 4, cl::reg_dword));
    ASSERT_TRUE(cl::reg_key_set_string(native, u"ping_dest", "192.0.2.1"));
    // ... the programs read it through Win32 ...
    cl::winreg_key key;
    // Key and value names ignore case: System and Param here, MAX_SPEED below, against SYSTEM,
    // param and max_speed as written.
    ASSERT_TRUE(cl::winreg_open(key, u"System\\CurrentControlSet\\Services\\Korvalune\\Param", nullptr,
                                win::key_all_access));
    uint32_t got = 0;
    EXPECT_TRUE(cl::winreg_query_value(key, u"MAX_SPEED", &got, 4, win::reg_dword));
    EXPECT_EQ(got, speed);
    std::u16string text;
    EXPECT_TRUE(cl::winreg_query_string(key, u"ping_dest", text));
    EXPECT_EQ(text, u"192.0.2.1");
    // ... and what they write there the driver reads back.
    ASSERT_TRUE(cl::winreg_write_string(nullptr, u"Software\\Tumo\\Korvalune", u"program_data_dir",
                                        u"C:\\ProgramData\\Tumo\\Korvalune\\"));
    cl::reg_key product;
    ASSERT_TRUE(cl::reg_key_open(product, u"Software\\Tumo\\Korvalune", nullptr, nt::key_read));
    EXPECT_TRUE(cl::reg_key_query_string(product, u"program_data_dir", text));
    EXPECT_EQ(text, u"C:\\ProgramData\\Tumo\\Korvalune\\");
}

}  // namespace
#endif
