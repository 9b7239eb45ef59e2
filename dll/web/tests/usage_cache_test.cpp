// usage_cache_test.cpp: the usage logs' twelve-month window under a fake
// clock, the reading of one log, and the usage answers.
#include "dll/web/usage_cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/file/folders.h"
#include "dll/web/tests/web_fixture.h"
#include "dll/web/web_server.h"
#include "platform/machine/test_root.h"
#include "platform/nt/clock.h"
#include "platform/win32/sync/time.h"

namespace {

// Tests the cache that turns monthly usage logs into per-day figures for the last twelve months.
// Each test writes log files under a temporary root, sets a fake clock and calls flush_usage_logs,
// which moves the window to the clock's month and reads the logs. The results are then read from
// the tables or from the JSON answers. The cache is shared by the whole process, so the fixture
// clears it before and after each test.
int64_t file_time(uint16_t year, uint16_t month, uint16_t day)
{
    return web_test::noon_file_time(year, month, day);
}

class usage_cache : public ::testing::Test {
protected:
    void SetUp() override
    {
        web::usage_cache_clear();
        web::globals().data_dir = cl::program_data_dir(u"korvalune");
        // The directory that data_dir stands for, as a real path below the test root, where the
        // logs can be written with ordinary file calls.
        logs = std::filesystem::path(root.path()) / "c" / "ProgramData" / "Tumo" / "korvalune" / "logs";
        std::filesystem::create_directories(logs);
    }
    void TearDown() override { web::usage_cache_clear(); }
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // flush reads it.
    void write_log(const std::string& name, const std::string& text) { std::ofstream(logs / name) << text; }
    std::string months()
    {
        std::string out;
        for (const auto& m : web::usage_month_table()) out += std::to_string(m.year) + "-" + std::to_string(m.month) + "/" + std::to_string(m.days) + " ";
        return out;
    }
    // Each slot takes 31 entries whatever the month's length: day 5 of slot 11 is at 11 * 31 + 5 -
    // 1 = 345. An unknown item gives zeros. The function takes no lock itself.
    web::usage_day_entry day(int type, const std::u16string& name, int slot, int d)
    {
        const auto& items = web::usage_items(type);
        const auto it = items.find(name);
        return it == items.end() ? web::usage_day_entry{} : it->second[std::size_t(slot * 31 + d - 1)];
    }

    machine::test_root root;
    std::filesystem::path logs;
};

}  // namespace

TEST_F(usage_cache, the_window_ends_with_the_current_month)
{
    {
        // The inner block ends this clock before the next one is set.
        nt::fake_clock clock(file_time(2025, 12, 9));
        web::flush_usage_logs();
        EXPECT_EQ(months(), "2025-1/31 2025-2/28 2025-3/31 2025-4/30 2025-5/31 2025-6/30 2025-7/31 2025-8/31 "
                            "2025-9/30 2025-10/31 2025-11/30 2025-12/31 ");
    }
    nt::fake_clock clock(file_time(2024, 3, 5));
    web::flush_usage_logs();
    EXPECT_EQ(months(), "2023-4/30 2023-5/31 2023-6/30 2023-7/31 2023-8/31 2023-9/30 2023-10/31 2023-11/30 "
                        "2023-12/31 2024-1/31 2024-2/29 2024-3/31 ");
    // 2100 is divisible by 100 but not by 400, so it is no leap year; 2000 is.
    EXPECT_EQ(web::month_days(2, 2100), 28);
    EXPECT_EQ(web::month_days(2, 2000), 29);
}

TEST_F(usage_cache, a_log_fills_the_days_of_its_slot)
{
    // The log mixes accepted and rejected input: a negative count, a section name in capitals,
    // extra spaces, a section kind that is not read and a day 40.
    write_log("2024-03.ini",
              "[programs 2024-03-05]\nx.exe=1500 300\nneg.exe=-5 7\n"
              "[PROGRAMS 2024-03-06]\nx.exe=  10   20\n"
              "[budgets 2024-03-05]\n1=9 9\n[totals]\ntotal=9 9\n[budgets_frag 2024-03-05]\n2=4 5\n"
              "[totals 2024-03-04]\ntotal=100 200\n[protocols 2024-03-40]\nDNS_C=1 1\n");
    nt::fake_clock clock(file_time(2024, 3, 6));
    web::flush_usage_logs();
    // Held while day reads the shared tables, after the flush has returned.
    std::lock_guard<std::mutex> guard(web::usage_lock);
    EXPECT_EQ(day(4, u"x.exe", 11, 5).rx, 1500);
    EXPECT_EQ(day(4, u"x.exe", 11, 5).tx, 300);
    EXPECT_EQ(day(4, u"x.exe", 11, 6).rx, 10);
    EXPECT_EQ(day(4, u"x.exe", 11, 6).tx, 20);
    // A negative count is stored as 0 without spoiling the other number on its line.
    EXPECT_EQ(day(4, u"neg.exe", 11, 5).rx, 0);
    EXPECT_EQ(day(4, u"neg.exe", 11, 5).tx, 7);
    EXPECT_EQ(day(2, u"2", 11, 5).tx, 5);
    EXPECT_EQ(day(2, u"1", 11, 5).rx, 0);   // "budgets " sections are not read
    EXPECT_EQ(day(1, u"total", 11, 4).rx, 100);
    // The only protocols section has day 40, so its item is not even created.
    EXPECT_TRUE(web::usage_items(3).empty());
}

TEST_F(usage_cache, usage_answers)
{
    write_log("2024-03.ini", "[programs 2024-03-01]\nx.exe=1 2\n[programs 2024-03-05]\nx.exe=10 20\nX.EXE=5 5\n"
                             "[totals 2024-03-05]\ntotal=3 4\n");
    write_log("2024-02.ini", "[programs 2024-02-29]\nx.exe=100 200\n[programs 2024-02-04]\nx.exe=1000 2000\n"
                             "[programs 2024-02-03]\nx.exe=7 7\n");
    nt::fake_clock clock(file_time(2024, 3, 5));
    web::flush_usage_logs();
    // Item names differ by case: X.EXE and x.exe are separate entries, and the capitals sort
    // first.
    EXPECT_EQ(web::item_usage_json(4, 1), "[{\"n\":\"X.EXE\",\"desc\":\"X.EXE\",\"rx\":5,\"tx\":5},"
                                          "{\"n\":\"x.exe\",\"desc\":\"x.exe\",\"rx\":10,\"tx\":20}]");
    // 30 days: 5..1 March and 29..4 February.
    EXPECT_EQ(web::item_usage_json(4, 30), "[{\"n\":\"X.EXE\",\"desc\":\"X.EXE\",\"rx\":5,\"tx\":5},"
                                           "{\"n\":\"x.exe\",\"desc\":\"x.exe\",\"rx\":1111,\"tx\":2222}]");
    EXPECT_EQ(web::item_usage_json(1, 1), "[{\"n\":\"total\",\"desc\":\"Total\",\"rx\":3,\"tx\":4}]");
    EXPECT_EQ(web::item_usage_json(3, 365), "[]");
    EXPECT_EQ(web::item_usage_json(5, 1), "invalid index");
    EXPECT_TRUE(web::usage_cache_contains(u"x.exe"));
    // The lookup is exact too, so a third spelling is unknown although two others exist.
    EXPECT_FALSE(web::usage_cache_contains(u"X.exe"));
    EXPECT_EQ(web::usage_summary_json(true), "[\"X.EXE\",\"x.exe\"]");
    EXPECT_EQ(web::usage_summary_json(false), "[]");

    // An unknown item is no error: the twelve months are listed and only the rx and tx lists are
    // empty.
    const std::string none = web::usage_json(4, u"none.exe");
    EXPECT_EQ(none, "{\n\"month\":[4,5,6,7,8,9,10,11,12,1,2,3],\n\n\"year\":[2023,2023,2023,2023,2023,2023,2023,2023,"
                    "2023,2024,2024,2024],\n\n\"mdays\":[30,31,30,31,31,30,31,30,31,31,29,31],\n\"rx\":[],\n\"tx\":[]\n}");
    const std::string x = web::usage_json(4, u"x.exe");
    // The current month's list runs to today: 1 0 0 0 10.
    EXPECT_NE(x.find(",[1,0,0,0,10]\n],\n\"tx\""), std::string::npos) << x;
    // Valid types run from 1 to 4; 5 was refused above.
    EXPECT_EQ(web::usage_json(0, u"x.exe"), "invalid index");
}

TEST_F(usage_cache, a_slot_read_for_another_month_starts_empty)
{
    write_log("2024-03.ini", "[programs 2024-03-05]\nold.exe=1 1\n");
    {
        nt::fake_clock clock(file_time(2024, 3, 5));
        web::flush_usage_logs();
    }
    // A year on, slot 11 holds March 2025, whose log lacks old.exe.
    write_log("2025-03.ini", "[programs 2025-03-05]\nnew.exe=2 2\n");
    nt::fake_clock clock(file_time(2025, 3, 5));
    web::flush_usage_logs();
    std::lock_guard<std::mutex> guard(web::usage_lock);
    // March 2024 and March 2025 share slot 11, so the old figure would show up under the new year
    // if the slot were not emptied first.
    EXPECT_EQ(day(4, u"old.exe", 11, 5).rx, 0);
    EXPECT_EQ(day(4, u"new.exe", 11, 5).rx, 2);
}

TEST_F(usage_cache, a_clear_makes_the_next_refresh_read_every_month)
{
    // January is a past month, in slot 9 of this window, so refreshing the current month alone
    // would not bring it back after the clear.
    write_log("2024-01.ini", "[programs 2024-01-05]\njan.exe=1 1\n");
    nt::fake_clock clock(file_time(2024, 3, 5));
    web::flush_usage_logs();
    EXPECT_TRUE(web::usage_cache_contains(u"jan.exe"));
    web::usage_cache_clear();
    // A key of 0 marks a slot as holding no month, which makes the next flush read its log.
    for (const auto& m : web::usage_month_table()) EXPECT_EQ(m.key, 0);
    web::flush_usage_logs();
    EXPECT_TRUE(web::usage_cache_contains(u"jan.exe"));
}
