// kez_global_commands_test.cpp: the commands without a port as a user sees
// them from the console tool, against nthost with the driver and no adapter:
// packet counters, port and statistics listings, adapters, echo, openers.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "driver/module/tests/nthost_process.h"
#include "kez/tests/child_process.h"
#include "kez/tests/driver_install.h"
#include "platform/machine/test_root.h"

namespace {

TEST(kez_global_commands, answers_of_a_driver_without_adapters)
{
    machine::test_root root;
    ASSERT_TRUE(kez_test::write_product_folders());

    nthost_test::nthost_process host(kez_test::nthost_with_module());
    ASSERT_TRUE(host.wait_for_line("nthost: ready")) << host.all_output();

    const std::string pcnt =
        "warning: counting is currently disabled.  enable with \"kez gset global_counters 1\"\n"
        "tx packets: in=0, out=0; diff=0\n"
        "rx packets: in=0, out=0; diff=0\n"
        "low resources: 0 of 0 (0.00%)\n"
        "LSO: 0 of 0 (0.00%) packets, 0 of 0 (0.00%) bytes, 0 avg bytes\n"
        "RSC: 0 of 0 (0.00%) packets, 0 of 0 (0.00%) bytes, 0 avg bytes\n";
    struct row {
        std::vector<std::string> words;
        std::string out;
        bool starts;   // out is the start of the output, else all of it
    } rows[] = {
        {{"pcnt"}, pcnt, false},
        {{"ports -json"}, "no ports currently open.\n", false},
        {{"ports"}, "no ports currently open.\n", false},
        {{"port_stats"}, "no port_stats currently in use.\n", false},
        {{"stat_infos"}, "[]", false},
        {{"adapter_info -json"}, "[]", false},
        {{"echo", "hello"}, "hello\n", false},
        {{"version"}, "13.10.3004\n", false},
        {{"dns_names"}, "", false},
        {{"openby"}, "the following processes have opened the device:\n", true},
        {{"ver"}, "This is Korvalune (x64) v13.10, build 3004\n", true},
    };
    for (const row& r : rows) {
        const kez_test::outcome o = kez_test::run_program(KEZ_PROGRAM, r.words);
        EXPECT_EQ(o.exit_code, 0) << r.words[0];
        EXPECT_EQ(o.err, "") << r.words[0];
        if (r.starts)
            EXPECT_EQ(o.out.rfind(r.out, 0), 0u) << r.words[0] << ": " << o.out;
        else
            EXPECT_EQ(o.out, r.out) << r.words[0];
    }
    // The console tool itself holds the device open while it asks.
    const std::string openers = kez_test::run_program(KEZ_PROGRAM, {"openby"}).out;
    EXPECT_NE(openers.find("kez"), std::string::npos) << openers;

    EXPECT_EQ(host.stop(SIGTERM), 0) << host.all_output();
}

}  // namespace
