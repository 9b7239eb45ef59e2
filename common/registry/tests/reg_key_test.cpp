// reg_key_test.cpp: the native key wrapper in both builds: the path rule,
// creating a chain of keys, fixed-size and string queries with the driver's
// 256-byte cut, address values, and the boot guard's module check.
#include "common/registry/reg_key.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/machine/test_root.h"
#include "platform/nt/registry.h"

#if KORVALUNE_KERNEL
#include "platform/nt/process.h"
#endif

namespace {

// Exercises the native registry wrapper by writing keys and values and reading them back, in the
// driver and the program build alike. The registry tests share a fixture that keeps a
// machine::test_root alive for the length of each one; apart from the path test, which opens keys
// that are already there, they create a key before they query it. Where the builds differ,
// cl::kernel_build picks the expected result. Failures are judged by the returned bool and often
// also by the NT status left in the key object.
constexpr int32_t not_found = int32_t(0xC0000034);
const char16_t* const service_key = u"SYSTEM\\CurrentControlSet\\Services\\Korvalune";

struct reg_key_test : ::testing::Test {
    machine::test_root root;
};

TEST_F(reg_key_test, paths_below_the_machine_hive_unless_they_name_the_registry)
{
    struct row {
        const char16_t* path;
        bool opens;
    };
    const row rows[] = {
        {u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", true},
        {u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", true},
        // The driver takes "\Registry\" in its exact case only; the programs in any case.
        {u"\\registry\\machine\\software", !cl::kernel_build},
        {u"SOFTWARE\\Missing", false},
    };
    for (const row& r : rows) {
        cl::reg_key key;
        EXPECT_EQ(cl::reg_key_open(key, r.path, nullptr, nt::key_read), r.opens) << std::string(r.path, r.path + 5);
        if (!r.opens) { EXPECT_EQ(key.status, not_found); }
    }
    cl::reg_key parent, child;
    ASSERT_TRUE(cl::reg_key_open(parent, u"SOFTWARE", nullptr, nt::key_read));
    EXPECT_TRUE(cl::reg_key_open(child, u"Microsoft\\Windows NT", parent.handle, nt::key_read));
}

TEST_F(reg_key_test, creating_a_key_makes_the_keys_above_it)
{
    cl::reg_key a, c;
    ASSERT_TRUE(cl::reg_key_create(a, u"SOFTWARE\\A", nullptr, 0, nt::key_all_access));
    ASSERT_TRUE(cl::reg_key_create(c, u"B\\C", a.handle, 0, nt::key_all_access));
    uint32_t v = 42;
    EXPECT_TRUE(cl::reg_key_set(c, u"v", &v, 4, cl::reg_dword));
    cl::reg_key check;
    // Opening the full path from the hive shows that B, which was never named alone, was made
    // between A and C.
    EXPECT_TRUE(cl::reg_key_open(check, u"SOFTWARE\\A\\B\\C", nullptr, nt::key_read));
    uint32_t got = 0;
    EXPECT_TRUE(cl::reg_key_query(check, u"v", &got, 4, cl::reg_dword));
    EXPECT_EQ(got, 42u);
    EXPECT_TRUE(cl::reg_key_create(c, u"SOFTWARE\\X\\Y\\Z", nullptr, 0, nt::key_all_access));
    EXPECT_FALSE(cl::reg_key_create(c, u"\\Registry\\Nowhere\\X", nullptr, 0, nt::key_all_access));
}

TEST_F(reg_key_test, fixed_size_values_need_their_size_and_type)
{
    cl::reg_key key;
    ASSERT_TRUE(cl::reg_key_create(key, service_key, nullptr, 0, nt::key_all_access));
    uint32_t d = 7;
    uint16_t two = 3;
    ASSERT_TRUE(cl::reg_key_set(key, u"dword", &d, 4, cl::reg_dword));
    ASSERT_TRUE(cl::reg_key_set(key, u"short", &two, 2, cl::reg_binary));
    // A value of zero bytes is not a missing one: asked for 4 bytes, it has to give
    // buffer_too_small and not not_found.
    ASSERT_TRUE(cl::reg_key_set(key, u"empty", nullptr, 0, cl::reg_binary));
    struct row {
        const char16_t* name;
        uint32_t size, type;
        bool ok;
        int32_t status;
    };
    // The second row is wrong in both size and type, 4 bytes of REG_DWORD asked for as 8 of
    // REG_QWORD, and expects the size status, so the length has to be checked before the type.
    const row rows[] = {
        {u"dword", 4, cl::reg_dword, true, 0},
        {u"dword", 8, cl::reg_qword, false, int32_t(0xC0000023)},   // too short for 8 bytes
        {u"dword", 4, cl::reg_qword, false, int32_t(0xC0000001)},   // another type
        {u"short", 4, cl::reg_binary, false, int32_t(0xC0000023)},
        {u"missing", 4, cl::reg_dword, false, not_found},
        {u"empty", 0, cl::reg_binary, true, 0},                      // 0 bytes: nothing to copy
        {u"empty", 4, cl::reg_binary, false, int32_t(0xC0000023)},
    };
    for (const row& r : rows) {
        uint64_t out = 0;
        EXPECT_EQ(cl::reg_key_query(key, r.name, &out, r.size, r.type), r.ok);
        EXPECT_EQ(key.status, r.status) << r.size << " " << r.type;
    }
}

TEST_F(reg_key_test, long_strings_are_cut_in_the_driver_unless_read_in_full)
{
    cl::reg_key key;
    ASSERT_TRUE(cl::reg_key_create(key, u"SOFTWARE\\Tumo\\Korvalune", nullptr, 0, nt::key_all_access));
    std::u16string long_path = u"C:\\" + std::u16string(295, u'p') + u"\\x";   // 300 units
    // The size is in bytes and counts the NUL: 301 units make 602 bytes, well past the driver's
    // 256.
    ASSERT_TRUE(cl::reg_key_set(key, u"install_dir", long_path.c_str(), uint32_t((long_path.size() + 1) * 2),
                                cl::reg_sz));
    std::u16string out;
    ASSERT_TRUE(cl::reg_key_query_string(key, u"install_dir", out));
    // 256 bytes are 128 units, so the driver's cut falls inside the run of p and leaves no NUL to
    // trim.
    EXPECT_EQ(out, cl::kernel_build ? long_path.substr(0, 128) : long_path);
    ASSERT_TRUE(cl::reg_key_query_string_full(key, u"install_dir", out));
    EXPECT_EQ(out, long_path);
    ASSERT_TRUE(cl::reg_key_query_string_raw(key, u"install_dir", out));
    EXPECT_EQ(out.size(), cl::kernel_build ? 128u : 301u);   // the NUL is kept by the raw read

    // The single byte 0xE9 has to come back as U+00E9, which needs an ANSI code page that maps it
    // that way.
    ASSERT_TRUE(cl::reg_key_set_string(key, u"narrow", "caf\xE9"));
    ASSERT_TRUE(cl::reg_key_query_string(key, u"narrow", out));
    EXPECT_EQ(out, u"caf\u00e9");
    uint32_t d = 1;
    ASSERT_TRUE(cl::reg_key_set(key, u"number", &d, 4, cl::reg_dword));
    out = u"kept";
    EXPECT_FALSE(cl::reg_key_query_string(key, u"number", out));
    EXPECT_FALSE(cl::reg_key_query_string(key, u"missing", out));
    EXPECT_EQ(key.status, not_found);
    EXPECT_EQ(key.read_string(u"narrow", u"def"), u"caf\u00e9");
    EXPECT_EQ(key.read_string(u"missing", u"def"), u"def");
    EXPECT_EQ(key.read_string(u"number", u"def"), u"def");   // not a string
    EXPECT_TRUE(cl::reg_key_delete_value(key, u"number"));
    // Unlike winreg_delete_value, the native deletion fails for a value that is already gone.
    EXPECT_FALSE(cl::reg_key_delete_value(key, u"number"));
}

TEST_F(reg_key_test, addresses_round_trip_and_overlong_text_is_refused)
{
    cl::reg_key key;
    ASSERT_TRUE(cl::reg_key_create(key, u"SOFTWARE\\Net", nullptr, 0, nt::key_all_access));
    cl::ip_adr v4{{192, 168, 1, 20}}, v4_back;
    cl::ipv6_adr v6 = cl::ipv6_adr::from_groups({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), v6_back;
    ASSERT_TRUE(cl::reg_key_set_ip_adr(key, u"gateway", v4));
    ASSERT_TRUE(cl::reg_key_set_ipv6_adr(key, u"gateway6", v6));
    EXPECT_TRUE(cl::reg_key_query_ip_adr(key, u"gateway", v4_back));
    EXPECT_EQ(v4_back, v4);
    EXPECT_TRUE(cl::reg_key_query_ipv6_adr(key, u"gateway6", v6_back));
    EXPECT_EQ(v6_back, v6);
    std::u16string junk(60, u'1');
    // 61 units are 122 bytes, below the driver's cut, so the refusal comes from the text being too
    // long for an address and not from a shortened read.
    ASSERT_TRUE(cl::reg_key_set(key, u"junk", junk.c_str(), uint32_t((junk.size() + 1) * 2), cl::reg_sz));
    EXPECT_FALSE(cl::reg_key_query_ip_adr(key, u"junk", v4_back));
    EXPECT_FALSE(cl::reg_key_query_ip_adr(key, u"missing", v4_back));
}

#if KORVALUNE_KERNEL
TEST(reg_key, win32k_loaded_is_remembered_once_true)
{
    ASSERT_TRUE(nt::unregister_system_module("\\SystemRoot\\System32\\win32k.sys"));
    // This holds only while no earlier call in the process has seen the module, since a true
    // answer is kept.
    EXPECT_FALSE(cl::win32k_loaded());
    // Static because the last line leaves its address registered after the test returns.
    static char image;
    nt::register_system_module("\\SystemRoot\\System32\\WIN32K.SYS", &image, 1);
    // The module is now registered in capitals, so the match has to ignore case.
    EXPECT_TRUE(cl::win32k_loaded());
    nt::unregister_system_module("\\SystemRoot\\System32\\WIN32K.SYS");
    EXPECT_TRUE(cl::win32k_loaded());
    nt::register_system_module("\\SystemRoot\\System32\\win32k.sys", &image, 1);
}
#endif

}  // namespace
