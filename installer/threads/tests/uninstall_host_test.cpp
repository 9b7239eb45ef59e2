// uninstall_host_test.cpp: setup.exe -uninstall -silent against the real
// velkond and the driver running in nthost: an installation of the package
// made as the install thread leaves one, its driver, filter and service put
// in by velkond's install export, all of it taken out by the uninstallation.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "common/registry/winreg_key.h"
#include "common/trace/string_trace.h"
#include "common/trace/tracer.h"
#include "driver/module/tests/nthost_process.h"
#include "driver/module/tests/product_folders.h"
#include "installer/main/install_settings.h"
#include "installer/main/tests/run_program.h"
#include "installer/tasks/driver_calls.h"
#include "installer/tasks/tests/service_cleanup.h"
#include "installer/threads/tests/package_install.h"
#include "platform/machine/test_root.h"

namespace {

namespace fs = std::filesystem;

// Opens the key under HKEY_LOCAL_MACHINE for reading. A failed open of whatever kind counts as
// absent, so the test also asks for both service keys before the uninstallation, to show that the
// later false means removal.
bool key_exists(const char16_t* path)
{
    cl::winreg_key key;
    return cl::winreg_open(key, path, win::hkey_local_machine, win::key_read);
}

// The OEM INF files of the driver store that name the product.
int product_infs(const fs::path& inf_dir)
{
    int n = 0;
    // A store folder that does not exist holds no packages; without this check the directory
    // iterator would throw.
    if (!fs::exists(inf_dir)) return 0;
    for (const fs::directory_entry& e : fs::directory_iterator(inf_dir)) {
        const std::string name = e.path().filename().string();
        // Both conditions must hold: oem3.inf is read, while oem3.pnf and varo6.inf are passed
        // over.
        if (name.rfind("oem", 0) != 0 || e.path().extension() != ".inf") continue;
        std::ifstream in(e.path());
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        if (text.find("korvalune6") != std::string::npos) ++n;
    }
    return n;
}

TEST(uninstall_host, the_uninstallation_takes_out_the_service_the_filter_and_the_driver_package)
{
    machine::test_root root;
    std::string trace;
    cl::string_trace sink{&trace};
    cl::tracer_add(&cl::msg_tracer, &sink);
    setup::install_settings saved = setup::settings();
    // Declared after the root, the trace and the sink, so it is destroyed before them, also when
    // an ASSERT leaves the test early. The driver host is declared later still and is therefore
    // gone before the service is removed.
    struct cleanup {
        cl::string_trace* sink;
        setup::install_settings saved;
        ~cleanup()
        {
            remove_service(u"KorvaluneS");
            cl::tracer_remove(&cl::msg_tracer, sink);
            setup::settings() = saved;
        }
    } later{&sink, saved};
    setup::settings().product = setup::settings().registry_product = u"Korvalune";

    ASSERT_NE(nthost_test::write_product_folders(), "");
    nthost_test::nthost_process host({"--module", DRIVER_MODULE});
    ASSERT_TRUE(host.wait_for_line("nthost: ready")) << host.all_output();

    package_install::windows_10();
    const fs::path package = fs::path(SETUP_BUILD) / "setup_package";
    std::u16string group;
    ASSERT_TRUE(package_install::install(root.path() / "c", package, package / "velkond.dll", group, true));
    // The service core's program: the test service.
    const fs::path folder = root.path() / "c" / "Program Files" / "Korvalune";
    // The installation already copied the package's own kez.exe here, so a plain copy would throw.
    // The action log recorded the path, which the replaced file keeps.
    fs::copy_file(TEST_KEZ, folder / "kez.exe", fs::copy_options::overwrite_existing);
    uint32_t code = 77;
    std::u16string user_text;
    ASSERT_TRUE(setup::install_driver(package_install::folder, false, code, user_text)) << trace;
    ASSERT_TRUE(key_exists(u"SYSTEM\\CurrentControlSet\\Services\\KorvaluneS"));
    ASSERT_TRUE(key_exists(u"SYSTEM\\CurrentControlSet\\Services\\Korvalune"));
    const fs::path inf_dir = root.path() / "c" / "Windows" / "inf";
    EXPECT_GT(product_infs(inf_dir), 0) << "the driver package is in the store";

    // The log is read from the file in the Windows folder, because setup runs as a program of its
    // own and does not write into this test's trace string.
    EXPECT_EQ(run_program(u"\"C:\\Program Files\\Korvalune\\setup.exe\" -uninstall -silent"), 0u);
    std::ifstream in(root.path() / "c" / "Windows" / "korvalune_setup.log");
    const std::string log((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(log.find("Driver uninstallation finished with code 0"), std::string::npos) << log;
    EXPECT_NE(log.find("Uninstall process complete."), std::string::npos);
    EXPECT_FALSE(key_exists(u"SYSTEM\\CurrentControlSet\\Services\\KorvaluneS"));
    EXPECT_FALSE(key_exists(u"SYSTEM\\CurrentControlSet\\Services\\Korvalune"));
    EXPECT_EQ(product_infs(inf_dir), 0) << "the driver package is gone";
    // Setup cannot delete its own running file, so the folder goes only after setup has ended. The
    // loop polls for up to 60 s and leaves the verdict to the check below it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (fs::exists(folder) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(fs::exists(folder));

    // An exit code of 0 also shows that the host outlived the removal of its driver and still
    // answers SIGTERM in order.
    EXPECT_EQ(host.stop(SIGTERM), 0) << host.all_output();
}

}  // namespace
