// driver_host_test.cpp: setup's driver calls against the real velkond and
// the driver running in nthost, as scripts/run prepares a machine: the
// install export puts in the driver, its filter and the service, the text
// commands reach the driver, and the uninstall export takes it all out.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/registry/winreg_key.h"
#include "common/trace/string_trace.h"
#include "common/trace/tracer.h"
#include "driver/module/tests/nthost_process.h"
#include "driver/module/tests/product_folders.h"
#include "installer/tasks/driver_calls.h"
#include "installer/tasks/tests/service_cleanup.h"
#include "platform/machine/test_root.h"

namespace {

namespace fs = std::filesystem;

bool key_exists(const char16_t* path)
{
    cl::winreg_key key;
    return cl::winreg_open(key, path, win::hkey_local_machine, win::key_read);
}

std::u16string string_value(const char16_t* path, const char16_t* name)
{
    cl::winreg_key key;
    std::u16string value;
    if (!cl::winreg_open(key, path, win::hkey_local_machine, win::key_read) ||
        !cl::winreg_query_string(key, name, value))
        return {};
    return value;
}

TEST(driver_host, the_real_velkond_installs_and_removes_the_driver_that_nthost_runs)
{
    machine::test_root root;
    std::string trace, errors;
    cl::string_trace trace_sink{&trace}, error_sink{&errors};
    cl::tracer_add(&cl::msg_tracer, &trace_sink);
    cl::tracer_add(&cl::error_tracer, &error_sink);
    struct cleanup {
        cl::string_trace *t, *e;
        ~cleanup()
        {
            remove_service(u"KorvaluneS");
            cl::tracer_remove(&cl::msg_tracer, t);
            cl::tracer_remove(&cl::error_tracer, e);
        }
    } later{&trace_sink, &error_sink};

    // Without a driver the commands have nowhere to go.
    EXPECT_EQ(setup::send_driver_command(u"gset latency"), u"");
    EXPECT_EQ(errors, "Unable to open device 'KORVALUNE$D'.\n");
    errors.clear();

    // Setup's registry writes before the driver's start, then the host.
    ASSERT_FALSE(nthost_test::write_product_folders().empty());
    nthost_test::nthost_process host({"--module", DRIVER_MODULE});
    ASSERT_TRUE(host.wait_for_line("nthost: ready")) << host.all_output();

    // The package's program files, the service core's kez.exe the test service.
    const fs::path dir = root.path() / "c" / "Program Files" / "Korvalune";
    fs::create_directories(dir);
    fs::copy_file(VELKOND_LIBRARY, dir / "velkond.dll", fs::copy_options::overwrite_existing);
    fs::copy_file(DRIVER_MODULE, dir / "korvalune6.sys", fs::copy_options::overwrite_existing);
    fs::copy_file(fs::path(PACKAGE_DIR) / "varo6.inf", dir / "varo6.inf", fs::copy_options::overwrite_existing);
    fs::copy_file(fs::path(PACKAGE_DIR) / "varoml.txt", dir / "varoml.txt", fs::copy_options::overwrite_existing);
    fs::copy_file(TEST_KEZ, dir / "kez.exe", fs::copy_options::overwrite_existing);

    uint32_t code = 77;
    std::u16string user_text;
    ASSERT_TRUE(setup::install_driver(u"C:\\Program Files\\Korvalune\\", false, code, user_text)) << trace << errors;
    EXPECT_EQ(code, 0u) << trace;
    EXPECT_EQ(user_text, u"");
    EXPECT_NE(trace.find("Driver installation finished with code 0: driver (un)installation ok\n"), std::string::npos);
    EXPECT_EQ(string_value(u"SYSTEM\\CurrentControlSet\\Services\\Korvalune", u"ImagePath"),
              u"\\SystemRoot\\System32\\drivers\\korvalune6.sys");
    EXPECT_EQ(string_value(u"SYSTEM\\CurrentControlSet\\Services\\KorvaluneS", u"ImagePath"),
              u"\"C:\\Program Files\\Korvalune\\kez.exe\" -service");
    std::ifstream log(root.path() / "c" / "Windows" / "Korvalune_Setup_Log.txt", std::ios::binary);
    const std::string log_text((std::istreambuf_iterator<char>(log)), {});
    EXPECT_NE(log_text.find("velkond.dll: install_driver- (return 0)"), std::string::npos) << log_text;

    // The text commands reach the driver.
    EXPECT_EQ(setup::send_driver_command(u"gset latency"), u"latency = 2\n");
    setup::set_driver_events();
    EXPECT_EQ(errors, "");
    // The driver answers "@set_events" with nothing and, the "@" asking for
    // quiet, leaves it out of its trace: the call itself tells it arrived.
    std::u16string answer = u"x";
    EXPECT_TRUE(setup::device_text_command(setup::driver_device_name, 0x80002018, u"@set_events", answer));
    EXPECT_EQ(answer, u"");

    ASSERT_TRUE(setup::uninstall_driver(u"C:\\Program Files\\Korvalune", code, user_text)) << trace << errors;
    EXPECT_EQ(code, 0u) << trace;
    EXPECT_FALSE(key_exists(u"SYSTEM\\CurrentControlSet\\Services\\KorvaluneS"));
    EXPECT_FALSE(key_exists(u"SYSTEM\\CurrentControlSet\\Services\\Korvalune"));

    EXPECT_EQ(host.stop(SIGTERM), 0) << host.all_output();
}

}  // namespace
