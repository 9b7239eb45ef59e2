// port_settings_test.cpp: a port's data.ini section: the name rule and its
// trace, loading and saving the budget number when the section changes,
// and the usage-report schedule under the fake clock.
#include <gtest/gtest.h>

#include "common/text/convert.h"
#include "driver/analyze/port_settings.h"
#include "driver/analyze/tests/budget_fixture.h"

namespace analyze_test {
namespace {

class port_settings : public budget_fixture {
protected:
    port_settings() { data_text("[line A]\nbudget=2\n[a(b) c]\nbudget=15\n[line C]\nbudget=0\n"); }
    uint32_t utc_now() const { return cl::time_now_value(true); }
    std::string usage_keys(const char16_t* section)
    {
        return cl::to_multibyte(data_value(section, u"send_usage_cnt") + u"/" + data_value(section, u"send_usage_last"));
    }
};

TEST(section_names, brackets_and_blanks_are_replaced)
{
    const std::pair<std::u16string, std::u16string> rows[] = {
        {u"a[b]\tc", u"a(b) c"},
        {u"[[x]]", u"((x))"},
        {u"line\r\n\v\fend", u"line    end"},
        {u"plain name", u"plain name"},
        {u"caf\u00e9\u3000x", u"caf\u00e9\u3000x"},   // blanks beyond ASCII stay
        {u"", u""},
    };
    for (const auto& [in, out] : rows)
        EXPECT_EQ(section_name_of(in), out) << cl::to_multibyte(in);
}

TEST(usage_schedule, intervals_and_check_periods_grow_with_the_count)
{
    const uint32_t rows[][3] = {{0, 600, 600},         {1, 3600, 600},          {2, 86400, 7200},
                                {3, 604800, 50400},    {4, 2419200, 201600},    {9, 2419200, 201600}};
    for (const auto& r : rows) {
        EXPECT_EQ(usage_report_interval(r[0]), r[1]) << r[0];
        EXPECT_EQ(usage_check_period(r[0]), r[2]) << r[0];
    }
}

TEST_F(port_settings, a_name_with_brackets_and_a_tab_selects_its_section)
{
    start(u"a[b]\tc");
    EXPECT_EQ(layer.conn_name, u"a(b) c");
    EXPECT_EQ(traced("section set to 'a(b) c'\n"), 1u);
    // budget=15 selects the tenth budget.
    EXPECT_EQ(layer.budget.budget_index, 9);
    EXPECT_EQ(command(u"budget").rfind("Budget 10:\n", 0), 0u);
}

TEST_F(port_settings, selecting_the_same_name_again_saves_and_loads_nothing)
{
    start(u"line A");
    EXPECT_EQ(layer.budget.budget_index, 1);
    // Changed on disk: a reload would bind nothing new but a save would
    // write the port's number over it.
    disk.write(data_path, "[line A]\nbudget=7\n");
    layer.select_section(u"line A");
    EXPECT_EQ(disk.text(data_path), "[line A]\nbudget=7\n");
    EXPECT_EQ(traced("section set to"), 1u);
}

TEST_F(port_settings, a_change_saves_under_the_old_name_and_loads_the_new)
{
    start(u"line C");
    EXPECT_EQ(layer.budget.budget_index, budget_none);
    layer.select_section(u"line A");
    // Bound once per connect: the second section's number does not rebind.
    EXPECT_EQ(layer.budget.budget_index, budget_none);
    EXPECT_EQ(data_value(u"line C", u"budget"), u"0");
    // The variable's way changes the number; the next save writes it.
    layer.budget.budget_index = 4;
    layer.select_section(u"");
    EXPECT_EQ(layer.conn_name, u"");
    const std::string file = disk.text(data_path);
    EXPECT_NE(file.find("[line A]\nbudget=5\n"), std::string::npos) << file;
    // Without a section, load and save do nothing.
    layer.save_port_settings(true);
    EXPECT_EQ(disk.text(data_path), file);
}

TEST_F(port_settings, disconnect_saves_under_the_old_name_and_stops_the_session)
{
    data_text("[line A]\nbudget=1\n[budget1]\nlast_reset=" + std::to_string(cl::time_now_value(false) - 3600) + "\n");
    budgets_load(&data);
    start(u"line A");
    EXPECT_TRUE(layer.budget.active);
    EXPECT_EQ(the_budget_table().recs[0].active_sessions, 1);
    send(udp_of_size(100));
    advance_ms(3000);
    layer.disconnect(nullptr);
    EXPECT_EQ(layer.conn_name, u"");
    EXPECT_FALSE(layer.budget.active);
    EXPECT_EQ(the_budget_table().recs[0].active_sessions, 0);
    EXPECT_EQ(the_budget_table().recs[0].time_used, 3);
    EXPECT_EQ(data_value(u"line A", u"budget"), u"1");
    EXPECT_EQ(data_value(u"budget1", u"volume_used_raw"), u"100");
}

TEST_F(port_settings, usage_reports_come_after_600_s_then_3600_s)
{
    global_text("[param]\nsend_usage_stats=1\n");
    start(u"line A");
    const uint32_t t0 = utc_now();
    struct step {
        int64_t advance_ms;
        std::string keys;   // send_usage_cnt/send_usage_last after the check
    };
    // The usage timer's first round comes 600 s after connect; a fresh
    // section has had no report, so that round reports.
    const step steps[] = {
        {600000, "1/" + std::to_string(t0 + 600)},
        {3599000, "1/" + std::to_string(t0 + 600)},
        {1000, "2/" + std::to_string(t0 + 4200)},
        {86399000, "2/" + std::to_string(t0 + 4200)},
        {1000, "3/" + std::to_string(t0 + 90600)},
    };
    for (const step& s : steps) {
        advance_ms(s.advance_ms);
        layer.usage_report_check(false);
        EXPECT_EQ(usage_keys(u"line A"), s.keys) << s.advance_ms;
    }
    // Written back at once.
    EXPECT_NE(disk.text(data_path).find("send_usage_cnt=3\nsend_usage_last=" + std::to_string(t0 + 90600)),
              std::string::npos);

    // The command reports at once without counting.
    advance_ms(10000);
    EXPECT_EQ(command(u"send_usage"), "send usage_report.txt activated.\n");
    EXPECT_EQ(usage_keys(u"line A"), "3/" + std::to_string(t0 + 90610));

    layer.usage_counters_reset();
    EXPECT_EQ(usage_keys(u"line A"), "0/0");
}

TEST_F(port_settings, no_periodic_reports_while_switched_off)
{
    global_text("[param]\nsend_usage_stats=0\n");
    start(u"line A");
    advance_ms(4000000);
    layer.usage_report_check(false);
    EXPECT_EQ(usage_keys(u"line A"), "/");
    // Forced, it reports all the same.
    layer.usage_report_check(true);
    EXPECT_EQ(usage_keys(u"line A"), "0/" + std::to_string(utc_now()));
}

TEST_F(port_settings, without_section_or_file_nothing_is_checked)
{
    global_text("[param]\nsend_usage_stats=1\n");
    connect();
    advance_ms(700000);
    layer.usage_report_check(true);
    layer.data_file = nullptr;
    layer.conn_name = u"line A";
    layer.usage_report_check(true);
    layer.load_port_settings();
    EXPECT_EQ(layer.budget.budget_index, budget_unread);
    EXPECT_EQ(disk.text(data_path), "[line A]\nbudget=2\n[a(b) c]\nbudget=15\n[line C]\nbudget=0\n");
}

}  // namespace
}  // namespace analyze_test
