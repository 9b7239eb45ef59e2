// settings_loader_test.cpp: the global settings load: at once with the first
// request, else when the settings timer fires; the directories, the four ini
// files, the version stamp and the clock's style; the waits for PASSIVE_LEVEL
// and the software hive; one run however often it is called.
#include "driver/control/settings_loader.h"

#include <gtest/gtest.h>

#include "common/clock/hrtime.h"
#include "common/sysinfo/info_map.h"
#include "common/sysinfo/os_info.h"
#include "common/timer/passive_timer.h"
#include "common/trace/default_traces.h"
#include "driver/analyze/budgets.h"
#include "driver/control/driver_start_standin.h"
#include "driver/module/tests/driver_start_fixture.h"
#include "driver/control/tests/standin_recorder.h"
#include "platform/machine/registry.h"
#include "platform/nt/irql.h"

namespace {

using start_test::started_driver;

// The settings load after ms of the clock, not a millisecond before.
void expect_load_after(started_driver& drv, int64_t ms)
{
    // The wait is taken in two steps so that a load that comes too early fails as well as one that
    // comes too late: for 5000 the checks fall at 4999 and at 5000. Both steps are relative, so
    // the clock must still stand where the measured wait began when this is called.
    drv.pass_ms(ms - 1);
    EXPECT_FALSE(settings_loaded);
    drv.pass_ms(1);
    EXPECT_TRUE(settings_loaded);
}

TEST(settings_loader, the_first_request_loads_once)
{
    started_driver drv;
    EXPECT_FALSE(settings_loaded);
    // Entries left by the start itself are dropped, so that the comparisons below see just what
    // the request and the load add.
    driver_start_standin_log().clear();
    EXPECT_EQ(drv.control(0x80002030), nt::status::success);
    ASSERT_TRUE(settings_loaded);
    EXPECT_EQ(cl::system_info("x1 install_dir"), u"Installation directory is \"C:\\Program Files\\Korvalune\\\"\n");
    EXPECT_EQ(cl::system_info("x2 program_data_dir"), u"Programdata directory is \"C:\\ProgramData\\Korvalune\\\"\n");
    // rfind from position 0 can match only at the very start, which makes this a prefix test; the
    // speed that follows depends on the machine and is not checked.
    EXPECT_EQ(cl::system_info("g speed").rfind(u"CPU speed: ", 0), 0u);
    EXPECT_EQ(*program_data_dir(), u"C:\\ProgramData\\Korvalune\\");
    EXPECT_EQ(*install_dir(), u"C:\\Program Files\\Korvalune\\");
    // Empty on purpose: the load must add nothing to the log, and the same list is compared again
    // after the repeated calls at the end.
    const std::vector<std::string> steps = {};
    EXPECT_EQ(driver_start_standin_log(), steps);
    // The budgets were read from data.ini.
    for (const budget_rec& r : the_budget_table().recs)
        EXPECT_TRUE(r.loaded);

    std::string trace = drv.trace_text();
    EXPECT_NE(trace.find(" Service path is '\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Korvalune'\r\n"),
              std::string::npos) << trace;
    EXPECT_NE(trace.find(" reg_home_all is '\\Registry\\Machine\\Software\\Tumo\\Korvalune'\r\n"), std::string::npos);
    // The position of the section header is kept and later searches begin there, so a timerstyle
    // line traced before it would not count.
    size_t param = trace.find(" [param] section contains:\r\n");
    ASSERT_NE(param, std::string::npos);
    EXPECT_NE(trace.find("    timerstyle=4\r\n", param), std::string::npos);
    // The IP lists and the home network are read (none configured).
    EXPECT_NE(trace.find(" homenet read: 0 IPv4 and 0 IPv6 entries\r\n", param), std::string::npos) << trace;

    // Later calls and requests change nothing.
    load_global_settings();
    EXPECT_EQ(drv.control(0x80002030), nt::status::success);
    EXPECT_EQ(driver_start_standin_log(), steps);
}

// The values of one registry key, to take the key away for a while.
struct saved_key {
    std::u16string path;
    std::vector<machine::reg_value> values;
};

// Copies the values of the key itself and does not descend into subkeys. A key that can't be
// opened gives an empty list, so writing it back later does nothing.
saved_key save_key(std::u16string_view path)
{
    saved_key saved{std::u16string(path), {}};
    auto reg = machine::registry();
    machine::key_id key;
    if (!nt::success(reg->open_key(machine::no_key, path, key)))
        return saved;
    machine::reg_value v;
    // The index runs up from 0 until enum_value fails, which is how the end of the list shows.
    for (uint32_t i = 0; nt::success(reg->enum_value(key, i, v)); ++i)
        saved.values.push_back(v);
    return saved;
}

// A start during boot finds no product data of the system (the software
// hive is not there yet); the settings load, which waits for the hive,
// collects the system's record again.
TEST(settings_loader, the_os_record_of_a_boot_start_is_collected_again)
{
    started_driver drv;
    const std::u16string current_version = u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
    // Deleting CurrentVersion takes ProfileList with it, and save_key does not descend, so each
    // key needs an entry of its own, saved before the deletion.
    const std::vector<saved_key> keys = {save_key(current_version), save_key(current_version + u"\\ProfileList")};
    // Stops here if there was nothing to save: the deletion would then take away nothing the
    // record reads, and nothing could be put back.
    ASSERT_FALSE(keys[0].values.empty());
    {
        auto reg = machine::registry();
        machine::key_id key;
        ASSERT_EQ(reg->open_key(machine::no_key, current_version, key), nt::status::success);
        ASSERT_EQ(reg->delete_tree(key), nt::status::success);
    }
    cl::os_record_collect_again();   // what the start at boot saw
    // Copied now because the load further down collects the record again; the check itself can
    // wait until the values are back.
    const bool read_at_boot = cl::os_record().product_data_read;
    // Just the two saved keys are written back. Other subkeys of CurrentVersion stay deleted for
    // the rest of this test.
    for (const saved_key& k : keys)
        for (const machine::reg_value& v : k.values)
            start_test::set_value(k.path, v.name, v.type, v.data);
    EXPECT_FALSE(read_at_boot);

    EXPECT_EQ(drv.control(0x80002030), nt::status::success);
    ASSERT_TRUE(settings_loaded);
    EXPECT_TRUE(cl::os_record().product_data_read);
    EXPECT_EQ(cl::os_record().name, u"Windows 10 Pro");
    EXPECT_TRUE(cl::os_record().at_least_601);
}

TEST(settings_loader, without_a_request_the_timer_loads_after_300000_ms)
{
    started_driver drv;
    expect_load_after(drv, settings_first_delay_ms);
}

TEST(settings_loader, above_passive_level_the_load_waits_for_the_timer)
{
    started_driver drv;
    nt::kirql old = nt::raise_to_dispatch();
    load_global_settings();
    nt::lower_irql(old);
    EXPECT_FALSE(settings_loaded);
    // The full first delay is still expected, counted from the start: the call made at the raised
    // level neither loads the settings nor shortens the wait.
    expect_load_after(drv, settings_first_delay_ms);
}

TEST(settings_loader, without_the_software_hive_it_retries_every_5000_ms)
{
    started_driver drv;
    auto reg = machine::registry();
    machine::key_id software;
    ASSERT_EQ(reg->open_key(machine::no_key, u"\\Registry\\Machine\\SOFTWARE", software), nt::status::success);
    ASSERT_EQ(reg->delete_tree(software), nt::status::success);
    // Empties the trace, so that the hive message found below must come from the request or the
    // timer and not from the start.
    cl::default_file_trace->take_buffer();

    EXPECT_EQ(drv.control(0x80002030), nt::status::success);   // the request itself is served
    EXPECT_FALSE(settings_loaded);
    drv.pass_ms(settings_first_delay_ms);                      // the timer's own try
    EXPECT_FALSE(settings_loaded);
    std::string pending = cl::default_file_trace->take_buffer();
    EXPECT_NE(pending.find(" SOFTWARE hive not loaded!\r\n"), std::string::npos) << pending;

    start_test::set_value(start_test::product_key, u"program_data_dir", machine::reg_sz,
                          machine::reg_sz_bytes(u"C:\\ProgramData\\Korvalune"));
    // The clock has not moved since the timer's failed try, so the retry delay is measured from
    // that try, not from the moment the key came back.
    expect_load_after(drv, settings_hive_retry_ms);
    // The value was stored without a closing backslash, yet the directory must end in one, since
    // callers get it ready for a file name to be appended.
    EXPECT_EQ(*program_data_dir(), u"C:\\ProgramData\\Korvalune\\");
}

TEST(settings_loader, the_version_stamp_and_the_clock_style)
{
    struct row {
        const char* what;
        std::string global_ini;   // before the start ("" none)
        const char* style;        // written back
        bool dump_count_kept;
    };
    // Without last_version both settings survive. With 13.9.100, which is 130900100 and so below
    // this build's 131003004, the dump count goes but the style stays. At 10900902 the style falls
    // back to 2 too, so that bound is inclusive; an empty text counts as 0 and lands on the same
    // side.
    const row rows[] = {
        {"no global.ini", "", "timerstyle=2", false},
        {"no last_version: this build's", "[all]\r\nservice_dump_count=5\r\n[param]\r\ntimerstyle=4\r\n",
         "timerstyle=4", true},
        {"an older version after 1.9.902",
         "[all]\r\nlast_version=13.9.100\r\nservice_dump_count=5\r\n[param]\r\ntimerstyle=4\r\n", "timerstyle=4", false},
        {"1.9.902 itself (10900902)", "[all]\r\nlast_version=1.9.902\r\nservice_dump_count=5\r\n[param]\r\ntimerstyle=4\r\n",
         "timerstyle=2", false},
        {"an empty last_version", "[all]\r\nlast_version=\r\nservice_dump_count=5\r\n[param]\r\ntimerstyle=4\r\n",
         "timerstyle=2", false},
    };
    for (const row& r : rows) {
        std::string text;
        {
            // A new driver for each row, because the ini text has to be there before the start and
            // the settings load runs once per start.
            started_driver drv(true, r.global_ini);
            EXPECT_EQ(drv.control(0x80002030), nt::status::success);
            drv.unload();   // global.ini is written back by now
            text = start_test::file_text(drv.data_dir() / "global.ini");
        }
        EXPECT_NE(text.find("last_version=13.10.3004"), std::string::npos) << r.what << "\n" << text;
        EXPECT_NE(text.find(r.style), std::string::npos) << r.what << "\n" << text;
        // Compares presence with the flag, so a count wrongly kept fails just like one wrongly
        // dropped.
        EXPECT_EQ(text.find("service_dump_count=5") != std::string::npos, r.dump_count_kept) << r.what << "\n" << text;
    }
}

TEST(settings_loader, version_texts_as_numbers)
{
    struct row {
        const char16_t* text;
        uint32_t expected;
    };
    // With widths 2 and 5, 13.10.3004 becomes 13 * 100 + 10 = 1310, then 1310 * 100000 + 3004 =
    // 131003004. Parts that are too long lose their last digits: 123 counts as 12 and 1234567 as
    // 12345. A lone 13 gives 1300, without the factor for the third part, and so compares below
    // 1.9.902.
    const row rows[] = {
        {u"13.10.3004", 131003004}, {u"  1.9.902", 10900902}, {u"", 0},          {u"x", 0},
        {u"13", 1300},           {u"13.1", 130100000},      {u"13.123.4", 131200004},
        {u"13.10.1234567", 131012345}, {u"13.10", 131000000},
    };
    for (const row& r : rows)
        EXPECT_EQ(version_to_int(r.text, 2, 5), r.expected) << start_test::narrow(r.text);
}

TEST(settings_loader, a_gap_between_two_checks_is_a_hibernation)
{
    started_driver drv;
    EXPECT_EQ(drv.control(0x80002030), nt::status::success);
    // Three gaps of exactly one check interval must stay unreported; this is the normal rhythm.
    for (int i = 0; i < 3; ++i) {
        drv.clock.advance_ms(hibernation_check_ms);
        fast_timer()->shutdown(0);
    }
    EXPECT_EQ(drv.trace_text().find("System had hibernated."), std::string::npos);
    // One jump of three intervals, with no check in between to see the time pass. The test places
    // the limit between one and three intervals and no closer.
    drv.clock.advance_ms(3 * hibernation_check_ms);
    fast_timer()->shutdown(0);
    EXPECT_NE(drv.trace_text().find(" System had hibernated.\r\n"), std::string::npos);
}

}  // namespace
