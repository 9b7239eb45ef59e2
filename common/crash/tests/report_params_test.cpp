// report_params_test.cpp: the report parameter set: escaping, order of the
// query, the start-up values and the client hash from the registry.
#include "common/crash/report_params.h"

#include <gtest/gtest.h>

#include "common/registry/winreg_key.h"
#include "platform/machine/test_root.h"
#include "platform/win32/registry/registry.h"

namespace {

// Checks how report parameters are escaped and joined into the query, and which values
// report_params_init gathers at start-up. The parameters are one shared set, so the fixture
// empties it around each test. Tests that use the registry create a machine::test_root first and
// keep it until they end, then write their keys before calling the code that reads them.
// write_hash relies on its caller having done so.
class report_params_test : public ::testing::Test {
protected:
    void SetUp() override { cl::report_params().clear(); }
    void TearDown() override { cl::report_params().clear(); }
};

TEST_F(report_params_test, query_is_in_key_order_and_values_are_escaped_utf8)
{
    EXPECT_EQ(cl::report_params_query(), u"");
    cl::report_param_set("prod", u"korvalune");
    cl::report_param_set("arch", u"x64");
    cl::report_param_set("ver", u"13.10 beta");
    // Ordered by key, not by insertion: prod was set first but arch leads.
    EXPECT_EQ(cl::report_params_query(), u"arch=x64&prod=korvalune&ver=13.10%20beta");
    cl::report_param_set("ver", u"Gr\u00fc\u00dfe&=\\x");
    EXPECT_EQ(cl::report_params().at("ver"), "Gr%c3%bc%c3%9fe%26%3d/x");
    // An empty key is dropped, whereas an empty value is kept and appears as "empty=".
    cl::report_param_set("", u"ignored");
    cl::report_param_set("empty", u"");
    EXPECT_EQ(cl::report_params_query(), u"arch=x64&empty=&prod=korvalune&ver=Gr%c3%bc%c3%9fe%26%3d/x");
}

// A failed ASSERT leaves only this helper, not the calling test, which then carries on without the
// hash.
void write_hash(const char16_t* value)
{
    cl::winreg_key key;
    ASSERT_TRUE(cl::winreg_create(key, u"Software\\Tumo\\korvalune", win::hkey_local_machine, 0, 0xF003F));
    const std::u16string v(value);
    // The size is in bytes and includes the terminator: "a1b2 c3" has 7 characters, so 2 * 8 = 16.
    ASSERT_EQ(win::reg_set_value_ex_w(key.hkey, u"hash4", 0, win::reg_sz, reinterpret_cast<const uint8_t*>(v.c_str()),
                                      uint32_t(2 * (v.size() + 1))),
              0);
}

TEST_F(report_params_test, init_fills_the_start_up_values)
{
    machine::test_root root;
    cl::report_params_init(u"korvalune", u"korvalune", u"13.10.3004");
    const auto& p = cl::report_params();
    EXPECT_EQ(p.at("prod"), "korvalune");
    EXPECT_EQ(p.at("ver"), "13.10.3004");
    EXPECT_EQ(p.at("osver"), "10.00.19045");
    EXPECT_EQ(p.at("arch"), "x64");
    EXPECT_EQ(p.at("geoid"), "244");
    EXPECT_FALSE(p.at("lang").empty());
    // Without a registry value the key is absent, not empty; count is used because at() would
    // throw.
    EXPECT_EQ(p.count("hash4"), 0u);

    write_hash(u"a1b2 c3");
    // The hash is picked up during init, so a value written afterwards needs another call to show.
    cl::report_params_init(u"korvalune", u"korvalune", u"13.10.3004");
    EXPECT_EQ(cl::report_params().at("hash4"), "a1b2%20c3");
}

TEST_F(report_params_test, osver_pads_minor_and_build)
{
    machine::test_root root;
    {
        cl::winreg_key key;
        ASSERT_TRUE(cl::winreg_create(key, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", win::hkey_local_machine,
                                      0, 0xF003F));
        const uint32_t six = 6, one = 1;
        win::reg_set_value_ex_w(key.hkey, u"CurrentMajorVersionNumber", 0, 4, reinterpret_cast<const uint8_t*>(&six), 4);
        win::reg_set_value_ex_w(key.hkey, u"CurrentMinorVersionNumber", 0, 4, reinterpret_cast<const uint8_t*>(&one), 4);
        const std::u16string build = u"760";
        // 8 bytes are the three digits and the terminator, two bytes each.
        win::reg_set_value_ex_w(key.hkey, u"CurrentBuildNumber", 0, win::reg_sz,
                                reinterpret_cast<const uint8_t*>(build.c_str()), 8);
    }
    cl::report_params_init(u"korvalune", u"korvalune", u"1");
    // The minor number is padded to two digits and the build to four, so 6, 1 and 760 give
    // 6.01.0760; the major number is not padded.
    EXPECT_EQ(cl::report_params().at("osver"), "6.01.0760");
}

TEST_F(report_params_test, geoid_follows_the_users_regional_setting)
{
    machine::test_root root;
    {
        cl::winreg_key key;
        ASSERT_TRUE(cl::winreg_create(key, u"Control Panel\\International\\Geo", win::hkey_current_user, 0, 0xF003F));
        const std::u16string nation = u"94";
        win::reg_set_value_ex_w(key.hkey, u"Nation", 0, win::reg_sz, reinterpret_cast<const uint8_t*>(nation.c_str()), 6);
    }
    cl::report_params_init(u"korvalune", u"korvalune", u"1");
    // Replaces the 244 that the start-up test sees when no Nation value has been written.
    EXPECT_EQ(cl::report_params().at("geoid"), "94");
}

TEST_F(report_params_test, client_hash_missing_key_value_and_present)
{
    machine::test_root root;
    // Starts with a leftover hash to prove that a failed read empties it.
    cl::client_hash record{u"Software\\Tumo\\korvalune", u"stale"};
    EXPECT_FALSE(cl::read_client_hash(record));
    EXPECT_EQ(record.hash, u"");
    {
        // Creates the key without the value, so the next read fails at the value and not at the
        // key.
        cl::winreg_key key;
        ASSERT_TRUE(cl::winreg_create(key, u"Software\\Tumo\\korvalune", win::hkey_local_machine, 0, 0xF003F));
    }
    EXPECT_FALSE(cl::read_client_hash(record));
    write_hash(u"0123456789abcdef");
    EXPECT_TRUE(cl::read_client_hash(record));
    EXPECT_EQ(record.hash, u"0123456789abcdef");
}

}  // namespace
