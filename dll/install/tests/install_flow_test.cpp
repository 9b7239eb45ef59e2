// install_flow_test.cpp: the install and uninstall exports on a machine
// root: what a fresh machine gets and loses again, the mailslot messages
// and results of the failing paths, and the service step.
#include <gtest/gtest.h>

#include <set>

#include "dll/install/tests/install_fixture.h"
#include "platform/netcfg/netcfg.h"
#include "platform/setupapi/setupapi.h"
#include "platform/win32/service/service.h"
#include "platform/win32/sync/named_mutex.h"
#include "platform/win32/sync/wait.h"

namespace install_test {

namespace {

constexpr char16_t service_key[] = u"SYSTEM\\CurrentControlSet\\Services\\KorvaluneS";
constexpr char16_t driver_key[] = u"SYSTEM\\CurrentControlSet\\Services\\Korvalune";

// Every file below the root (bar the registry store and objects) and its size.
std::set<std::string> files_of(const fs::path& root)
{
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).string();
        if (e.is_regular_file() && rel.rfind("objects", 0) != 0 && rel.rfind("registry", 0) != 0)
            out.insert(rel);
    }
    return out;
}

uint32_t service_state()
{
    uint32_t state = 0;
    if (win::sc_handle m = win::open_sc_manager_w(nullptr, nullptr, win::sc_manager_all_access)) {
        if (win::sc_handle s = win::open_service_w(m, u"KorvaluneS", win::service_all_access)) {
            win::service_status st;
            if (win::query_service_status(s, &st))
                state = st.current_state;
            win::close_service_handle(s);
        }
        win::close_service_handle(m);
    }
    return state;
}

}  // namespace

TEST_F(install_fixture, a_fresh_machine_gets_the_driver_the_filter_and_the_service_and_loses_them_again)
{
    put_package();
    const std::set<std::string> before = files_of(root.path());
    ASSERT_EQ(install(), 0u) << traced();
    EXPECT_EQ(messages(), std::vector<std::string>{}) << traced();
    // The driver store's package, the published INF and the driver file.
    EXPECT_TRUE(fs::exists(root.path() / "c/Windows/inf/oem0.inf"));
    EXPECT_EQ(win::driver_store_package_of(u"oem0.inf").empty(), false);
    EXPECT_TRUE(fs::exists(root.path() / "c/Windows/System32/drivers/korvalune6.sys"));
    // The filter bound, so that nthost loads it from the driver's service key.
    EXPECT_EQ(com::netcfg_installed_components(), std::vector<std::u16string>{u"korvalune"});
    EXPECT_EQ(string_value(driver_key, u"ImagePath"), u"\\SystemRoot\\System32\\drivers\\korvalune6.sys");
    EXPECT_EQ(string_value(driver_key, u"install_dir"), install_win);
    // The service runs kez of the install folder.
    EXPECT_EQ(string_value(service_key, u"ImagePath"), u"\"C:\\Program Files\\Korvalune\\kez.exe\" -service");
    EXPECT_EQ(service_state(), win::service_running);
    EXPECT_FALSE(string_value(u"SOFTWARE\\Classes\\CLSID\\{A56B357E-7D66-474A-8CA1-C909109C88AF}", u"").empty());
    const std::string text = log();
    EXPECT_NE(text.find("velkond.dll: install_driver+"), std::string::npos);
    EXPECT_NE(text.find("Installation complete: ok (0)"), std::string::npos) << text;
    EXPECT_NE(text.find("velkond.dll: install_driver- (return 0)"), std::string::npos);

    ASSERT_EQ(uninstall(), 0u) << traced();
    EXPECT_EQ(messages(), std::vector<std::string>{}) << traced();
    EXPECT_TRUE(com::netcfg_installed_components().empty());
    EXPECT_FALSE(key_exists(service_key));
    EXPECT_FALSE(key_exists(driver_key));
    EXPECT_TRUE(string_value(u"SOFTWARE\\Classes\\CLSID\\{A56B357E-7D66-474A-8CA1-C909109C88AF}", u"").empty());
    // The same files as before but for the logs and global.ini, which keeps
    // the published INF's name.
    std::set<std::string> after = files_of(root.path());
    for (const char* kept : {"c/Windows/inf/SetupApi.App.log", "c/Windows/inf/SetupApi.Dev.log",
                             "c/Windows/inf/INFCACHE.1", "c/ProgramData/setup_log.txt",
                             "c/ProgramData/Tumo/korvalune/global.ini"})
        after.erase(kept);
    EXPECT_EQ(after, before);
}

}  // namespace install_test
