// setupapi_test.cpp: publishing an INF file into the machine root's INF
// folder and driver store, its properties as the store reports them, the
// INF readers, the cache rebuild, the removal and the logs they append to.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/machine/test_root.h"
#include "platform/setupapi/setupapi.h"
#include "platform/win32/sync/win_error.h"

namespace {

namespace fs = std::filesystem;

// Runs the publishing, store, reading, cache and uninstall calls against a temporary machine root,
// and checks both their results and the files they leave there. The fixture lays out a small
// package, an INF and the one file it lists, and its publish helper returns either the published
// name or the error as text for easy comparison. Variants of the INF are made by editing this
// text, and host paths under the root's c folder correspond to the C: paths given to the calls.
const char package_inf[] =
    "[Version]\r\n"
    "Signature = \"$Windows NT$\"\r\n"
    "Class = NetService\r\n"
    "ClassGuid = {4D36E974-E325-11CE-BFC1-08002BE10318}\r\n"
    "Provider = %Maker%\r\n"
    "DriverVer = 05/02/2026,5.2.3.4\r\n"
    "[Manufacturer]\r\n"
    "%Maker% = Models\r\n"
    "[Models]\r\n"
    "%Desc% = Install, korvalune\r\n"
    "[SourceDisksFiles]\r\n"
    "%File% = 1\r\n"
    "[Strings]\r\n"
    "Maker = \"Tumo\"\r\n"
    "Desc = \"Korvalune filter\"\r\n"
    "File = driver.sys\r\n";

// root is declared before source because members are initialized in that order and source is built
// from root's path.
struct setupapi_fixture : ::testing::Test {
    machine::test_root root;
    fs::path source = root.path() / "c/pkg";
    setupapi_fixture()
    {
        fs::create_directories(source);
        write(source / "package.inf", package_inf);
        write(source / "driver.sys", "module");
    }
    // Binary mode keeps the \r\n line ends as written, so published files can be compared with the
    // text byte for byte.
    static void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
    static std::string read(const fs::path& p)
    {
        std::ifstream f(p, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    fs::path inf_dir() { return root.path() / "c/Windows/inf"; }
    // Publishes C:\pkg\<name>: the published name, or "error N".
    std::string publish(const char16_t* name = u"C:\\pkg\\package.inf")
    {
        char16_t dest[1024];
        char16_t* part = nullptr;
        uint32_t required = 0;
        if (!win::setup_copy_oem_inf_w(name, nullptr, win::spost_path, 0, dest, 1024, &required, &part))
            return "error " + std::to_string(win::get_last_error());
        // part points into the local dest, so the name is copied out before the buffer goes away.
        return std::string(part, part + std::char_traits<char16_t>::length(part));
    }
};

// Filled by collect and shared between tests, so a test clears it before enumerating.
std::vector<std::u16string> packages;
int32_t collect(void*, const char16_t* package, void*, void*)
{
    packages.emplace_back(package);
    return 1;
}

TEST_F(setupapi_fixture, a_published_inf_has_its_name_its_package_and_its_properties)
{
    EXPECT_EQ(publish(), "oem0.inf");
    EXPECT_EQ(publish(), "oem0.inf") << "the same text keeps its published name";
    EXPECT_EQ(read(inf_dir() / "oem0.inf"), package_inf);
    packages.clear();
    ASSERT_TRUE(win::driver_store_enum_w(nullptr, 6, collect, nullptr));
    ASSERT_EQ(packages.size(), 1u);
    EXPECT_TRUE(fs::exists(root.path() / "c/Windows/System32/DriverStore/FileRepository" /
                           std::string(packages[0].begin(), packages[0].end()) / "driver.sys"));

    struct row {
        uint32_t pid, type;
        size_t size;
    };
    // Sizes are in bytes, and strings (type 18) count two bytes a character with the NUL:
    // "oem0.inf" takes (8 + 1) * 2 = 18, "package.inf" 24 and "Tumo" 10.
    const row rows[] = {{2, 18, 18}, {3, 18, 24}, {8, 7, 4}, {12, 18, 10}, {13, 13, 16}, {14, 16, 8}, {15, 9, 8}};
    for (const row& r : rows) {
        win::devpropkey key{win::driver_package_props, r.pid};
        uint32_t type = 0, required = 0;
        uint8_t small[2];
        // Two bytes are too few for any row, so this call must fail and still report the size that
        // the second call allocates.
        EXPECT_FALSE(win::driver_store_get_object_property_w(nullptr, 2, packages[0].c_str(), &key, &type, small, 2,
                                                             &required, 0) && r.size > 2) << r.pid;
        EXPECT_EQ(required, r.size) << r.pid;
        std::string value(required, '\0');
        ASSERT_TRUE(win::driver_store_get_object_property_w(nullptr, 2, packages[0].c_str(), &key, &type,
                                                            reinterpret_cast<uint8_t*>(value.data()), required,
                                                            &required, 0)) << r.pid;
        EXPECT_EQ(type, r.type) << r.pid;
        if (r.pid == 15)
            EXPECT_EQ(value, std::string("\4\0\3\0\2\0\5\0", 8));
    }
    // Asked in upper case to show that the published name is matched without regard to case.
    EXPECT_EQ(win::driver_store_package_of(u"OEM0.INF"), packages[0]);
    EXPECT_NE(read(inf_dir() / "SetupApi.Dev.log").find("[Setup Import Driver Package - C:\\pkg\\package.inf]"),
              std::string::npos);
}

TEST_F(setupapi_fixture, package_files_must_lie_beside_the_inf)
{
    // One name for each way out of the folder: a parent path, a drive path, a forward slash and
    // the bare "..".
    const std::string names[] = {"..\\outside.sys", "C:\\Windows\\x.sys", "sub/x.sys", ".."};
    for (const std::string& name : names) {
        std::string text = package_inf;
        // 17 is the length of "File = driver.sys". The name reaches [SourceDisksFiles] through
        // %File%, so the check is shown to work on the substituted text.
        text.replace(text.find("File = driver.sys"), 17, "File = \"" + name + "\"");
        write(source / "bad.inf", text);
        EXPECT_EQ(publish(u"C:\\pkg\\bad.inf"), "error 123") << name;
    }
    // The names are refused before a number is chosen, so nothing may be published.
    EXPECT_FALSE(fs::exists(inf_dir() / "oem0.inf"));
}

TEST_F(setupapi_fixture, publishing_fails_for_a_missing_or_unsigned_inf)
{
    EXPECT_EQ(publish(u"C:\\pkg\\missing.inf"), "error 2");
    // Has a [Version] section but no Signature, so it parses and is then refused for its style.
    write(source / "plain.inf", "[Version]\r\nClass=x\r\n");
    EXPECT_EQ(publish(u"C:\\pkg\\plain.inf"), "error " + std::to_string(win::error_wrong_inf_style));
}

TEST_F(setupapi_fixture, readers_list_open_and_read_fields)
{
    ASSERT_EQ(publish(), "oem0.inf");
    uint32_t required = 0;
    ASSERT_TRUE(win::setup_get_inf_file_list_w(nullptr, win::inf_style_win4, nullptr, 0, &required));
    std::u16string list(required, u'\0');
    ASSERT_TRUE(win::setup_get_inf_file_list_w(nullptr, win::inf_style_win4, list.data(), required, &required));
    // The length is given explicitly because the text contains NULs: 8 characters, the name's NUL
    // and the one that ends the list.
    EXPECT_EQ(list, std::u16string(u"oem0.inf\0\0", 10));

    win::hinf inf = win::setup_open_inf_file_w(u"oem0.inf", nullptr, win::inf_style_win4, nullptr);
    ASSERT_NE(inf, win::invalid_hinf);
    win::inf_context ctx;
    // The null key takes the first line of [Models], whose second value is "korvalune".
    ASSERT_TRUE(win::setup_find_first_line_w(inf, u"Models", nullptr, &ctx));
    char16_t buf[64];
    ASSERT_TRUE(win::setup_get_string_field_w(&ctx, 2, buf, 64, &required));
    EXPECT_EQ(std::u16string(buf), u"korvalune");
    EXPECT_FALSE(win::setup_find_first_line_w(inf, u"Absent", nullptr, &ctx));
    win::setup_close_inf_file(inf);

    // Publishing has already added the name to the cache; removing the file shows that the rebuild
    // alone restores it.
    fs::remove(inf_dir() / "INFCACHE.1");
    ASSERT_TRUE(win::setup_inf_cache_build(1));
    EXPECT_EQ(win::setup_inf_cache_names(), std::vector<std::u16string>{u"oem0.inf"});
}

TEST_F(setupapi_fixture, uninstalling_a_published_inf_removes_it_and_its_package)
{
    ASSERT_EQ(publish(), "oem0.inf");
    // Planted by hand, since publishing does not write a .pnf, to check that removal takes it
    // along.
    write(inf_dir() / "oem0.pnf", "x");
    struct row {
        const char16_t* name;
        bool ok;
        uint32_t error;
    };
    // The order matters: the third row removes the INF, so the same name in the fourth is no
    // longer found and gives error 2.
    const row rows[] = {{u"..\\oem0.inf", false, 87}, {u"other.inf", false, 87}, {u"oem0.inf", true, 0},
                        {u"oem0.inf", false, 2}};
    for (const row& r : rows) {
        EXPECT_EQ(win::setup_uninstall_oem_inf_w(r.name, 0, nullptr), r.ok);
        if (!r.ok)
            EXPECT_EQ(win::get_last_error(), r.error);
    }
    EXPECT_FALSE(fs::exists(inf_dir() / "oem0.inf"));
    EXPECT_FALSE(fs::exists(inf_dir() / "oem0.pnf"));
    EXPECT_TRUE(fs::is_empty(root.path() / "c/Windows/System32/DriverStore/FileRepository"));
    EXPECT_NE(read(inf_dir() / "SetupApi.Dev.log").find("[Delete Driver Package - oem0.inf]"), std::string::npos);
}

}  // namespace
