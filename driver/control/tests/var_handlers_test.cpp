// var_handlers_test.cpp: parsing and printing of every value type through
// "set", ranges checked before a number is narrowed, and the handlers with
// side effects: log sizes, the metadata and trace flush switches, the help
// texts and a port's budget number.
#include "driver/control/var_handlers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/trace/file_trace.h"
#include "driver/control/global_settings_standin.h"
#include "driver/control/tests/standin_recorder.h"
#include "driver/control/tests/var_fixture.h"
#include "driver/control/var_special_handlers.h"
#include "driver/analyze/budget_variable.h"
#include "driver/analyze/budgets.h"
#include "platform/machine/path_map.h"
#include "platform/machine/test_root.h"
#include "platform/nt/clock.h"

namespace {

using var_test::set_command;

// One variable for each value type, bound by address to a handler in the table. The handlers write
// straight into these fields, so the fields must live as long as the table is used.
struct typed_fixture {
    bool flag = false;
    // The two counters differ only in their scan mode: with scan_k a unit letter counts in
    // thousands, so 2k is 2000, and with scan_kk it counts in steps of 1024, so 2K is 2048.
    uint32_t count_k = 0, count_kk = 0;
    uint16_t port = 889;
    uint8_t mode = 0;
    int32_t level = 0, offset = 0;
    uint64_t bytes = 0;
    cl::ip_adr v4{};
    cl::ipv6_adr v6{};
    cl::dual_ip_adr dual{};
    var_table table;

    typed_fixture()
    {
        var_table_insert(table, u"flag", std::make_unique<var_type_handler<bool>>(&flag, 1, scan_kk));
        var_table_insert(table, u"count_k", std::make_unique<var_type_handler<uint32_t>>(&count_k, 1, scan_k));
        var_table_insert(table, u"count_kk", std::make_unique<var_type_handler<uint32_t>>(&count_kk, 1, scan_kk));
        // The last two arguments are the inclusive limits. The lower limit of 1 is what refuses
        // port 0, which the type itself could hold.
        var_table_insert(table, u"port",
                         std::make_unique<var_type_handler_limited<uint16_t>>(&port, 1, scan_plain, 1, 65535));
        // The limits have to be checked on the number as read: 261 cut to 8 bits is 261 - 256 = 5,
        // which would pass as a valid mode.
        var_table_insert(table, u"mode", std::make_unique<var_type_handler_limited<uint8_t>>(&mode, 1, scan_k, 0, 5));
        var_table_insert(table, u"level", std::make_unique<var_type_handler_limited<int32_t>>(&level, 1, scan_kk, 0, 4));
        // No limits are given, so the range is that of the type, from -2147483648 to 2147483647.
        var_table_insert(table, u"offset", std::make_unique<var_type_handler<int32_t>>(&offset, 1, scan_plain));
        // A suffix can overflow even when the digits are few: 16384P is 2^14 * 2^50 = 2^64, one
        // more than fits, while 16383P is 2^64 - 2^50 and is accepted.
        var_table_insert(table, u"bytes", std::make_unique<var_type_handler<uint64_t>>(&bytes, 1, scan_kk));
        var_table_insert(table, u"v4", std::make_unique<var_type_handler<cl::ip_adr>>(&v4, 1, scan_kk));
        var_table_insert(table, u"v6", std::make_unique<var_type_handler<cl::ipv6_adr>>(&v6, 1, scan_kk));
        // Takes an address of either family, whereas v4 and v6 above each refuse text of the other
        // kind.
        var_table_insert(table, u"dual", std::make_unique<var_type_handler<cl::dual_ip_adr>>(&dual, 1, scan_kk));
    }
    // The destructor body runs before the members are destroyed, so the table is cleared while the
    // variables its handlers point to still exist.
    ~typed_fixture() { var_table_clear(table); }
};

// Each row sends one command through the "set" path. An accepted value is printed back from the
// variable, so a single reply checks both parsing and printing; a refused one answers only "bad
// value."
TEST(var_handlers, each_value_type_parses_and_prints)
{
    struct row {
        std::string args, reply;
    };
    // The rows share one fixture and run in order, so a variable carries its value from row to
    // row. The checks after the loop rely on which row of each variable was accepted last.
    const row rows[] = {
        {"flag 5", "flag = 1\n"},
        {"flag 0", "flag = 0\n"},
        {"flag 0x10", "flag = 1\n"},          // '#' allows the radix prefix
        {"flag 4294967295", "flag = 1\n"},    // non-zero, up to the switch's 32 bits
        {"flag 4294967296", "bad value.\n"},
        {"flag 18446744073709551617", "bad value.\n"},   // not wrapped to 1
        {"flag on", "bad value.\n"},
        {"count_k 2k", "count_k = 2000\n"},
        {"count_kk 2K", "count_kk = 2048\n"},
        {"count_k 4294967295", "count_k = 4294967295\n"},
        {"count_k 4294967296", "bad value.\n"},
        {"count_k -1", "bad value.\n"},
        {"count_k 18446744073709551616", "bad value.\n"},   // not wrapped to 0
        {"count_k 5G", "bad value.\n"},
        {"port 1", "port = 1\n"},
        {"port 65535", "port = 65535\n"},
        {"port 0", "bad value.\n"},
        {"port 66425", "bad value.\n"},       // would wrap to 889
        {"port 4295033721", "bad value.\n"},  // 2^32 + 889
        {"port 1k", "port = 1\n"},            // no unit suffixes here: the 'k' is not read
        {"mode 5", "mode = 5\n"},
        {"mode 261", "bad value.\n"},         // would wrap to 5
        {"mode 6", "bad value.\n"},
        {"level 0", "level = 0\n"},
        {"level 4", "level = 4\n"},
        {"level -1", "bad value.\n"},
        {"level 5", "bad value.\n"},
        {"offset -2147483648", "offset = -2147483648\n"},
        {"offset 2147483648", "bad value.\n"},
        {"offset -7", "offset = -7\n"},
        {"offset 18446744073709551615", "bad value.\n"},    // not the pattern of -1
        {"offset -9223372036854775809", "bad value.\n"},
        {"offset -2147483649", "bad value.\n"},
        {"bytes 16M", "bytes = 16777216\n"},
        {"bytes 18446744073709551615", "bytes = 18446744073709551615\n"},
        {"bytes 18446744073709551616", "bad value.\n"},     // not wrapped to 0
        {"bytes 16384P", "bad value.\n"},
        {"bytes 16383P", "bytes = 18445618173802708992\n"},
        {"v4 10.1.2.3", "v4 = 10.1.2.3\n"},
        {"v4 10.1.2", "bad value.\n"},
        {"v4 x", "bad value.\n"},
        {"v6 fe80::1", "v6 = fe80::1\n"},
        {"v6 [::1]", "v6 = ::1\n"},
        {"v6 1.2.3.4", "bad value.\n"},
        {"dual 1.2.3.4", "dual = 1.2.3.4\n"},
        {"dual 2001:db8::5", "dual = 2001:db8::5\n"},
    };
    typed_fixture f;
    for (const row& r : rows)
        EXPECT_EQ(set_command(f.table, r.args), r.reply) << r.args;
    // Refused values left the variables as they were.
    EXPECT_EQ(f.port, 1u);
    // Only "mode 5" was accepted. The reply in the table is what catches a wrapped 261, since it
    // would leave the same 5 here.
    EXPECT_EQ(f.mode, 5u);
    // Left by "level 4"; the later -1 and 5 lie just outside the limits on either side.
    EXPECT_EQ(f.level, 4);
}

// A log size is printed with a second, rounded figure in units of 1024, and a size smaller than
// the trace's ring is raised instead of refused.
TEST(var_handlers, log_sizes_print_their_size_in_units_and_never_go_below_the_ring)
{
    // Starts at 0, yet the bare "size" answers 4194304: the handler's default takes the place of
    // what the variable held.
    uint64_t size = 0;
    cl::file_trace trace(nullptr);
    var_table table;
    var_table_insert(table, u"size",
                     std::make_unique<var_handler_file_trace>(&size, 1, scan_kk, 4194304, nullptr, &trace));
    const int32_t ring = trace.max_buffer_size();
    // The last row expects exactly this number, so the test stops here if the ring's largest size
    // is ever changed.
    ASSERT_EQ(ring, 32768);
    struct row {
        std::string args, reply;
    };
    // The unit figure has at most two decimals and drops trailing zeros: 40000 / 1024 = 39.0625
    // prints as 39.06, and 1536K = 1572864 is 1.5 M.
    const row rows[] = {
        {"size", "size = 4194304 (4 M)\n"},
        {"size 10485760", "size = 10485760 (10 M)\n"},
        {"size 1536K", "size = 1572864 (1.5 M)\n"},
        {"size 40000", "size = 40000 (39.06 K)\n"},
        {"size 1000", "size = 32768 (32 K)\n"},   // raised to the ring's largest size
    };
    for (const row& r : rows)
        EXPECT_EQ(set_command(table, r.args), r.reply) << r.args;
    var_table_clear(table);

    // Without a unit letter nothing follows the number.
    uint64_t small = 1000;
    // Used directly, without a table. With no trace given there is no ring to raise the size to,
    // so 1000 stays 1000, and being below 1024 it gets no unit.
    var_handler_file_trace plain(&small, 1, scan_kk, 1000, nullptr, nullptr);
    EXPECT_EQ(var_test::utf8(plain.print(0)), "1000");
}

// Checks that "set" reaches the trace object itself and does not just change the number, by
// writing enough lines to make the file roll over.
TEST(var_handlers, a_log_size_is_the_roll_over_limit_of_its_file)
{
    machine::test_root root;
    nt::fake_clock clock;
    const std::u16string name = u"C:\\ProgramData\\Korvalune\\pinglog.txt";
    const std::u16string old_name = u"C:\\ProgramData\\Korvalune\\pinglog_old.txt";
    std::filesystem::path file, old_file;
    // The trace uses the driver's path names, while the checks below use std::filesystem, so both
    // names are mapped to their places under the machine root.
    ASSERT_TRUE(nt::success(machine::map_path(name, file)));
    ASSERT_TRUE(nt::success(machine::map_path(old_name, old_file)));
    // Made up front, so the test does not depend on the trace creating the folder.
    std::filesystem::create_directories(file.parent_path());

    cl::file_trace trace(nullptr);
    trace.set_file_name(name);
    // The trace begins with a limit far above what the test writes; a roll-over can then come only
    // from the smaller size set by the command.
    trace.set_old_file(old_name, 10485760);
    uint64_t size = 0;
    var_table table;
    var_table_insert(table, u"max_pinglog_size",
                     std::make_unique<var_handler_file_trace>(&size, 1, scan_kk, 1048576, nullptr, &trace));
    EXPECT_EQ(set_command(table, "max_pinglog_size 40000"), "max_pinglog_size = 40000 (39.06 K)\n");
    const std::string line(99, 'x');
    // Each line is 99 characters and a newline, so 500 of them come to at least 50000 bytes: past
    // the new limit of 40000 but nowhere near 10485760.
    for (int i = 0; i < 500; ++i)
        trace.write(line + "\n", true);
    // Lines may still be waiting in the trace's buffer; they have to be on disk before the files
    // are looked at.
    trace.flush(true);
    EXPECT_TRUE(std::filesystem::exists(old_file));   // rolled over past 40000 bytes, not 10 MiB
    EXPECT_LT(std::filesystem::file_size(file), 40000u);
    var_table_clear(table);
}

TEST(var_handlers, metadata_and_trace_flush_switches_take_0_or_1)
{
    // Both switches are bool, so a number narrowed too early would turn 2 or -1 into true. They
    // accept exactly 0 and 1, unlike the plain bool handler, where 5 is stored as 1.
    bool meta = false, flush = false;
    var_table table;
    var_table_insert(table, u"meta",
                     std::make_unique<var_handler_send_usage_metadata>(&meta, 1, scan_plain, false, nullptr));
    var_table_insert(table, u"flush", std::make_unique<var_handler_trace_flush>(&flush, 0, scan_k, false, nullptr));
    struct row {
        std::string args, reply;
    };
    // Each switch is set to 1 first and back to 0 last, with the refused values between them, so
    // both accepted values are seen to change the variable.
    const row rows[] = {
        {"meta 1", "meta = 1\n"},
        {"meta 2", "bad value.\n"},
        {"meta x", "bad value.\n"},
        {"meta -1", "bad value.\n"},
        {"meta 4294967297", "bad value.\n"},   // would wrap to 1
        {"meta 4294967296", "bad value.\n"},   // would wrap to 0
        {"meta 0", "meta = 0\n"},
        {"flush 1", "flush = 1\n"},
        {"flush 2", "bad value.\n"},
        {"flush -1", "bad value.\n"},
        {"flush 4294967297", "bad value.\n"},
        {"flush 4294967296", "bad value.\n"},
        {"flush 4G", "bad value.\n"},          // 4,000,000,000 is no 32-bit signed number
        {"flush 0", "flush = 0\n"},
    };
    for (const row& r : rows)
        EXPECT_EQ(set_command(table, r.args), r.reply) << r.args;
    var_table_clear(table);
}

// A mode variable answers "-?" or "/?" with a text that lists its values. Text and limits belong
// together: a new mode needs a line in the help and a higher upper limit.
TEST(var_handlers, mode_variables_explain_their_values)
{
    int32_t passthru = 0;
    uint8_t sessions = 0;
    var_table table;
    // The limits 0 to 6 are inclusive and match the seven values in the help text below.
    var_table_insert(table, u"passthru",
                     std::make_unique<var_handler_passthru>(&passthru, 1, scan_k, 0, nullptr, 0, 6));
    // Six modes, 0 to 5, kept in a uint8_t, while passthru uses an int32_t; the help works the
    // same for both widths.
    var_table_insert(table, u"dump_sessions",
                     std::make_unique<var_handler_dump_sessions>(&sessions, 1, scan_k, 0, nullptr, 0, 5));
    const std::string passthru_help =
        "available values:\n0 = switch off passthru mode -- data is put through driver.\n1 = ignore all packets.\n"
        "2 = do all the port handling, but don't analyze or modify packet.\n3 = run through serializer, but don't "
        "analyze or modify packet.\n4 = tx data: like 1, rx data: like 2.\n5 = tx data: like 2, rx data: like "
        "1.\n6 = ignore all NET_BUFFER_LISTs.\n";
    EXPECT_EQ(set_command(table, "passthru -?"), passthru_help);
    EXPECT_EQ(set_command(table, "passthru /?"), passthru_help);
    EXPECT_EQ(set_command(table, "dump_sessions -?"),
              "available values:\n0 = don't dump sessions.\n1 = dump, but delete dump file if nothing was fishy.\n"
              "2 = dump, but delete dump file if there was no data except TCP SYNs.\n3 = dump like 2, but delete "
              "also if l7-protocol is recognized.\n4 = dump and never delete dump file.\n5 = dump like 2, but delete "
              "file if no RWIN expansion took place\n");
    // 7 is the first number above the upper limit and 6 the last one allowed, so the pair fixes
    // the edge of the range.
    EXPECT_EQ(set_command(table, "passthru 7"), "bad value.\n");
    EXPECT_EQ(set_command(table, "passthru 6"), "passthru = 6\n");
    var_table_clear(table);
}

// The number shown to the user is one more than the index kept in the session: 3 selects index 2,
// and 0 stands for no budget, kept as -1.
TEST(var_handlers, budget_number_selects_a_budget_of_the_session)
{
    usage_session session;
    // The budget table is shared by the whole process. The test marks the records loaded itself
    // and puts empty ones back before it ends.
    for (budget_rec& r : the_budget_table().recs)
        r.loaded = true;
    var_table table;
    // The handler gets the session besides the index, because a change of number also has to stop
    // and start the session's use of a budget.
    var_table_insert(table, u"budget", std::make_unique<var_handler_budget>(&session.budget_index, &session));
    struct row {
        std::string args, reply;
        int32_t index;
    };
    // Ten budgets can be selected, so 10 gives the last index, 9, and 11 is refused. The index
    // column shows that a refused number leaves the earlier choice in place.
    const row rows[] = {
        {"budget", "budget = 0\n", -1},
        {"budget 3", "budget = 3\n", 2},
        {"budget 11", "bad value.\n", 2},
        {"budget -1", "bad value.\n", 2},
        {"budget 0", "budget = 0\n", -1},
        {"budget 10", "budget = 10\n", 9},
        {"budget 18446744073709551617", "bad value.\n", 9},   // would wrap to 1
        {"budget 18446744073709551616", "bad value.\n", 9},   // would wrap to 0
    };
    for (const row& r : rows) {
        EXPECT_EQ(set_command(table, r.args), r.reply) << r.args;
        EXPECT_EQ(session.budget_index, r.index) << r.args;
    }
    // Each accepted number stopped the session on the old budget and started
    // it on the new one.
    EXPECT_TRUE(session.active);
    // Budget 3 was taken and then given up by "budget 0", so its count is back at 0. Budget 10
    // counts the session once, and the two refused commands after it added nothing.
    EXPECT_EQ(the_budget_table().recs[2].active_sessions, 0);
    EXPECT_EQ(the_budget_table().recs[9].active_sessions, 1);
    // The session must be stopped before the records are reset, because it is still counted in
    // record 9 and the reset would wipe that count under an active session.
    budget_session_stop(&session);
    for (budget_rec& r : the_budget_table().recs)
        r = budget_rec{};
    // A port that takes no part in budgets refuses every number.
    session.budget_index = -2;
    // 1 was a selectable number for the session before; here the index of -2 alone makes the
    // handler refuse it, and the index must stay -2.
    EXPECT_EQ(set_command(table, "budget 1"), "bad value.\n");
    EXPECT_EQ(session.budget_index, -2);
    var_table_clear(table);
}

}  // namespace
