// kez_nthost_test.cpp: the road of scripts/run in a test machine root: the
// product's folders as setup registers them, nthost started with the driver
// module, kez's commands answered by the driver, and the unload on SIGTERM
// with nothing left in the pool.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "driver/module/tests/nthost_process.h"
#include "kez/tests/child_process.h"
#include "kez/tests/driver_install.h"
#include "platform/machine/test_root.h"

namespace {

TEST(kez_with_nthost, commands_reach_the_driver_and_it_unloads)
{
    machine::test_root root;
    ASSERT_TRUE(kez_test::write_product_folders());

    nthost_test::nthost_process host(kez_test::nthost_with_module());
    ASSERT_TRUE(host.wait_for_line("nthost: ready")) << host.all_output();

    const std::string no_port =
        "unhandled command, but no port is open yet.  maybe the command could be\n"
        "handled when a port is open.  use 'kez help' for a help screen.\n";
    const std::string gset_help = "gset      set global variable (gset <v> -? for help, -save to save to ini file)\n";
    struct row {
        std::vector<std::string> words;
        std::string out;        // the whole output, or a line it holds (contains)
        bool contains;
    };
    const row rows[] = {
        {{"help"}, gset_help, true},
        {{"frob"}, no_port, false},
        {{"gset", "latency"}, "latency = 2\n", false},
    };
    for (const row& r : rows) {
        const kez_test::outcome o = kez_test::run_program(KEZ_PROGRAM, r.words);
        EXPECT_EQ(o.exit_code, 0) << r.words[0];
        EXPECT_EQ(o.err, "") << r.words[0];
        if (r.contains)
            EXPECT_NE(o.out.find(r.out), std::string::npos) << r.words[0] << ": " << o.out;
        else
            EXPECT_EQ(o.out, r.out) << r.words[0];
    }

    EXPECT_EQ(host.stop(SIGTERM), 0) << host.all_output();
    EXPECT_NE(host.all_output().find("nthost: driver unloaded; pool: 0 blocks (0 bytes) outstanding\n"),
              std::string::npos)
        << host.all_output();
}

}  // namespace
