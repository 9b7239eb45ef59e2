// dump_command_test.cpp: the global command "dump" through the control
// device: keywords and numbers, the state lines, saving, and the refusal
// while a metadata dump runs to its own file.
#include <gtest/gtest.h>

#include <string>

#include "common/ini/cached_ini.h"
#include "driver/control/global_settings.h"
#include "driver/port/tests/command_fixture.h"

namespace {
using command_test::driver_fixture;

// Sends dump command lines to a running driver and compares whole replies, which fixes the
// wording, the order of the state lines and the number. The value behind them is a set of bits
// that stays from one command to the next. Each test starts a driver of its own, and the last one
// relies on the value being off at that point.
TEST(dump_command, keywords_numbers_and_the_state_reply)
{
    driver_fixture drv;
    struct row {
        const char* line;
        const char* reply;
    };
    // The rows share one driver, so the bare "dump" answers with what the row before it set. Bit
    // 256 is taken from the word meta but dropped from a number: 304 is 256 + 48 and leaves 48.
    const row rows[] = {
        {"dump both", "dump both (15)\ndump data: outgoing before, incoming before, outgoing after, incoming after.\n"},
        {"dump", "dump both (15)\ndump data: outgoing before, incoming before, outgoing after, incoming after.\n"},
        {"dump 7", "dump 7\ndump data: outgoing before, incoming before, outgoing after.\n"},
        {"dump ign ip", "dump ip (64)\ndump data: IP packets.\n"},
        {"dump 256", "dump off (0)\n"},
        {"dump nonsense", "dump off (0)\n"},
        {"dump meta", "dump meta (256)\ndump data: packet metadata.\n"},
        {"dump 304", "dump ign (48)\ndump data: incoming before accept_check, outgoing before accept_check.\n"},
        {"dump off", "dump off (0)\n"},
    };
    for (const row& r : rows)
        EXPECT_EQ(drv.command(r.line), r.reply) << r.line;
}

TEST(dump_command, save_writes_the_value_and_says_so)
{
    driver_fixture drv;
    EXPECT_EQ(drv.command("dump in -save"),
              "dump in (3)\ndump data: outgoing before, incoming before.\ndump setting saved.\n");
    std::u16string saved;
    ASSERT_TRUE(the_global_settings()->ini->get_string(u"param", u"dump", saved));
    EXPECT_EQ(saved, u"3");
}

TEST(dump_command, refuses_while_a_metadata_dump_runs)
{
    driver_fixture drv;
    global_settings& s = *the_global_settings();
    // Attaching meta_count to the list is what the command sees as a running metadata dump.
    cl::tracer_add(&s.dump_list, &s.meta_count);
    EXPECT_EQ(drv.command("dump both"), "dump data: can't start, meta dumping is on.\n");
    cl::tracer_remove(&s.dump_list, &s.meta_count);
    // Still 0, so the refused command changed nothing.
    EXPECT_EQ(drv.command("dump"), "dump off (0)\n");
}

}  // namespace
