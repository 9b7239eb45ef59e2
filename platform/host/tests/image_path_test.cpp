// image_path_test.cpp: the image path of a driver's service key as the loader
// reads it: the Windows spellings it accepts, their file in the machine root,
// and the service key made for a driver named on the command line.
#include "platform/host/image_path.h"

#include <gtest/gtest.h>

#include "platform/machine/path_map.h"
#include "platform/machine/registry.h"
#include "platform/machine/test_root.h"

namespace {

// Checks the way from a driver's service key to its file. The first test runs expand_image_path
// and image_file_name over literal paths and needs no registry. The other two declare a test_root
// before their first registry call, as those calls take no root of their own. One follows an
// ImagePath value from the key through expansion to a file below that root; the other looks at the
// key that ensure_service_key makes and calls it a second time.
TEST(image_path, windows_spellings_expand_below_the_system_root)
{
    struct row {
        std::u16string image_path;
        std::u16string expected;   // empty: refused
    };
    // Only the prefix is replaced, and its case does not matter:
    // \systemroot\system32\DRIVERS\k.sys becomes C:\Windows\system32\DRIVERS\k.sys, the rest
    // spelled as given. A path that already has a drive and a backslash passes unchanged.
    const row rows[] = {
        {u"\\SystemRoot\\System32\\drivers\\korvalune6.sys", u"C:\\Windows\\System32\\drivers\\korvalune6.sys"},
        {u"\\systemroot\\system32\\DRIVERS\\k.sys", u"C:\\Windows\\system32\\DRIVERS\\k.sys"},
        {u"%SystemRoot%\\System32\\drivers\\k.sys", u"C:\\Windows\\System32\\drivers\\k.sys"},
        {u"System32\\drivers\\k.sys", u"C:\\Windows\\System32\\drivers\\k.sys"},
        {u"\\??\\D:\\drivers\\k.sys", u"D:\\drivers\\k.sys"},
        {u"c:\\k.sys", u"c:\\k.sys"},
        {u"", u""},
        {u"\\Device\\HarddiskVolume1\\k.sys", u""},
        {u"\\\\server\\share\\k.sys", u""},
        {u"C:k.sys", u""},
    };
    for (const row& r : rows) {
        std::u16string out;
        nt::status st = host::expand_image_path(r.image_path, u"C:\\Windows", out);
        // The refused rows are an empty path, a device path, a network share and a drive letter
        // without a backslash (C:k.sys). They share one status, and what out holds then is not
        // looked at.
        if (r.expected.empty()) {
            EXPECT_EQ(st, nt::status::object_path_syntax_bad) << std::string(r.image_path.begin(), r.image_path.end());
        } else {
            EXPECT_EQ(st, nt::status::success);
            EXPECT_TRUE(out == r.expected) << std::string(out.begin(), out.end());
        }
    }
    EXPECT_EQ(host::image_file_name(u"C:\\Windows\\System32\\drivers\\korvalune6.sys"), u"korvalune6.sys");
    EXPECT_EQ(host::image_file_name(u"k.sys"), u"k.sys");
}

TEST(image_path, service_key_names_the_image_in_the_machine_root)
{
    machine::test_root root;
    std::u16string image_path;
    EXPECT_EQ(host::read_image_path(u"Korvalune", image_path), nt::status::object_name_not_found);

    auto reg = machine::registry();
    ASSERT_TRUE(reg);
    machine::key_id key;
    ASSERT_EQ(reg->create_key(machine::no_key, host::service_key_path(u"Korvalune"), key), nt::status::success);
    ASSERT_EQ(reg->set_value(key, u"ImagePath", machine::reg_expand_sz,
                             machine::reg_sz_bytes(u"\\SystemRoot\\System32\\drivers\\korvalune6.sys")),
              nt::status::success);
    // The key was made as Korvalune and is read as korvalune, so the lookup has to ignore case.
    ASSERT_EQ(host::read_image_path(u"korvalune", image_path), nt::status::success);
    EXPECT_EQ(host::machine_system_root(), u"C:\\Windows");

    std::u16string windows_path;
    ASSERT_EQ(host::expand_image_path(image_path, host::machine_system_root(), windows_path), nt::status::success);
    std::filesystem::path file;
    ASSERT_EQ(machine::map_path(root.path(), windows_path, file), nt::status::success);
    // The drive letter turns into the folder c, and the names below it keep their case.
    EXPECT_EQ(file, root.path() / "c/Windows/System32/drivers/korvalune6.sys");
}

TEST(image_path, a_driver_from_the_command_line_gets_a_service_key)
{
    machine::test_root root;
    ASSERT_EQ(host::ensure_service_key(u"Testdrv"), nt::status::success);
    auto reg = machine::registry();
    machine::key_id key;
    ASSERT_EQ(reg->open_key(machine::no_key, host::service_key_path(u"Testdrv"), key), nt::status::success);
    machine::reg_value type;
    ASSERT_EQ(reg->query_value(key, u"Type", type), nt::status::success);
    EXPECT_EQ(type.data, machine::reg_dword_bytes(1));
    // An existing key keeps what it holds.
    ASSERT_EQ(reg->set_value(key, u"Start", machine::reg_dword, machine::reg_dword_bytes(1)), nt::status::success);
    // The other spelling must find the same key, and the Start value set above must outlast the
    // second call.
    ASSERT_EQ(host::ensure_service_key(u"TESTDRV"), nt::status::success);
    machine::reg_value start;
    ASSERT_EQ(reg->query_value(key, u"Start", start), nt::status::success);
    EXPECT_EQ(start.data, machine::reg_dword_bytes(1));
}

}  // namespace
