// trace_settings_test.cpp: the set-up of the trace and log files once
// global.ini is open: tracing on or off, the dump switches, the variables
// reloaded from the file, the logs joined to their lists and the round-trip
// tables loaded.
#include "driver/control/trace_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/ini/cached_ini.h"
#include "common/ini/tests/memory_storage.h"
#include "common/trace/default_traces.h"
#include "driver/control/dump_command.h"
#include "driver/control/global_settings_standin.h"
#include "driver/measure/pinger.h"
#include "driver/measure/stat_keeper.h"
#include "driver/port/bin_replies.h"
#include "driver/port/ndis_client.h"
#include "driver/port/port_chain.h"
#include "driver/port/port_table.h"
#include "driver/shaping/ts_net_talker.h"
#include "driver/shaping/ts_schedule.h"
#include "driver/shaping/ts_wlimit.h"
#include "driver/control/global_settings.h"
#include "driver/port/tests/command_fixture.h"
#include "driver/control/tests/standin_recorder.h"

namespace {

const std::u16string global_ini_path = u"C:\\ProgramData\\Korvalune\\global.ini";

// The driver after its start; load() plays the settings loader's part:
// global.ini gets its file, the directory is known, the files are set up.
struct settings_fixture {
    ini_test::memory_storage disk;
    command_test::driver_fixture drv;

    ~settings_fixture() { global_ini()->storage = nullptr; }
    global_settings& load(const std::string& param_lines)
    {
        std::filesystem::create_directories(drv.root.path() / "c" / "ProgramData" / "Korvalune");
        global_ini()->storage = &disk;
        disk.write(global_ini_path, "[param]\r\n" + param_lines);
        global_ini()->set_file(global_ini_path, false);
        *program_data_dir() = u"C:\\ProgramData\\Korvalune\\";
        command_standin_log().clear();
        trace_files_setup(*the_global_settings());
        return *the_global_settings();
    }
};

TEST(trace_settings, the_trace_key_switches_the_trace_file)
{
    struct row {
        std::string lines;
        bool tracing;
    } rows[] = {
        {"", true},
        {"trace=1\r\n", true},
        {"trace=0\r\n", false},
        {"trace=abc\r\n", false},
        {"trace=0x10\r\n", false},   // no radix prefix: read as 0
        {"trace=7\r\n", true},
    };
    for (const row& r : rows) {
        settings_fixture f;
        cl::file_trace* file = cl::default_file_trace.get();
        EXPECT_GT(file->pending_bytes(), 0);   // the start-up separator waits for the file
        f.load(r.lines);
        for (cl::tracer* list : {&cl::error_tracer, &cl::msg_tracer, &cl::file_only_tracer})
            EXPECT_EQ(cl::tracer_contains(list, file), r.tracing) << r.lines;
        if (!r.tracing) {
            EXPECT_EQ(file->pending_bytes(), 0) << r.lines;
            cl::trace_msg_sz("not for the file\n");
            EXPECT_EQ(file->pending_bytes(), 0) << r.lines;
        }
    }
}

TEST(trace_settings, the_dump_key_sets_the_dump_switches)
{
    struct row {
        std::string lines;
        uint32_t switches;   // the dump switch word
    } rows[] = {
        {"", 0},
        {"dump=15\r\n", 0x00F},    // port send and receive, egress send and receive
        {"dump=256\r\n", 0x100},   // metadata only
        {"dump=48\r\n", 0x030},    // "ign": both port lookups
        {"dump=-1\r\n", 0x1FF},    // higher bits ignored
        {"dump=512\r\n", 0},
        {"dump=x\r\n", 0},
    };
    for (const row& r : rows) {
        settings_fixture f;
        EXPECT_EQ(f.load(r.lines).dump_flags(), r.switches) << r.lines;
    }
}

TEST(trace_settings, variables_are_reloaded_from_global_ini)
{
    settings_fixture f;
    global_settings& s = f.load("latency=3\r\ndump_ascii=0\r\ndump_wshark=1\r\nmax_fwlog_size=5000000\r\n");
    EXPECT_EQ(s.latency, 3u);
    EXPECT_EQ(s.max_fwlog_size, 5000000u);
    // wshark (13), no ascii (12), no framing (6), no tcp data (1); udp data is on.
    EXPECT_EQ(s.dump_option_bits, (1u << 13) | (1u << 12) | (1u << 6) | (1u << 1));
}

TEST(trace_settings, logs_join_their_lists_and_the_round_trip_tables_load)
{
    settings_fixture f;
    global_settings& s = f.load("rx_coop_rtt_tab_c=30\r\nrx_coop_rtt_tab_v=20000\r\nrx_coop_rtt_tab_100=5000\r\n"
                                "tx_var_rtt_tab_c=20\r\ntx_var_rtt_tab_v=9\r\n");
    EXPECT_TRUE(cl::tracer_contains(&s.dump_list, &s.dump_trace));
    EXPECT_TRUE(cl::tracer_contains(&s.fwlog_list, &s.fwlog_trace));
    EXPECT_TRUE(cl::tracer_contains(&s.pinglog_list, &s.pinglog_trace));
    EXPECT_TRUE(cl::tracer_contains(&s.session_log_list, &s.session_log_trace));
    // A whole table loads; one with a key missing keeps its creation values.
    EXPECT_EQ(s.rx_coop_rtt_tab.c, 30u);
    EXPECT_EQ(s.rx_coop_rtt_tab.rtt_c, 20000u);
    EXPECT_EQ(s.rx_coop_rtt_tab.rtt_100, 5000u);
    EXPECT_EQ(s.tx_var_rtt_tab.c, 50u);
    EXPECT_EQ(s.tx_var_rtt_tab.rtt_c, 100000u);
    EXPECT_EQ(s.tx_coop_rtt_tab.rtt_c, 10000u);
    EXPECT_EQ(rtt_table_named(s, u"tx_var_rtt_tab"), &s.tx_var_rtt_tab);
    EXPECT_EQ(rtt_table_named(s, u"other"), nullptr);
}

// A trace.txt that an earlier run left at the start size or above starts
// afresh: it becomes trace_old.txt before the first new line is written.
TEST(trace_settings, a_large_trace_file_rolls_over_at_start)
{
    struct row {
        uint64_t size;
        bool rolled;
    } rows[] = {{trace_start_roll_size - 1, false}, {trace_start_roll_size, true}};
    for (const row& r : rows) {
        settings_fixture f;
        std::filesystem::path folder = f.drv.root.path() / "c" / "ProgramData" / "Korvalune";
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "trace.txt", std::ios::binary) << std::string(r.size, 'x');
        f.load("");
        EXPECT_EQ(std::filesystem::exists(folder / "trace_old.txt"), r.rolled) << r.size;
        if (r.rolled)
            EXPECT_EQ(std::filesystem::file_size(folder / "trace_old.txt"), r.size);
        else
            EXPECT_EQ(std::filesystem::file_size(folder / "trace.txt"), r.size);
    }
}

// The driver's trace file as a traced command leaves it: its line and its
// reply behind the time of day; a quiet command leaves nothing.
TEST(trace_settings, traced_commands_reach_trace_txt)
{
    settings_fixture f;
    f.load("");
    command_test::test_port port(0, true);
    // The port's line parameters answer "speed"; the port has no section yet.
    const std::string no_section = "cannot perform command; section name still unknown.\n";
    EXPECT_EQ(f.drv.command("speed"), no_section);
    EXPECT_EQ(f.drv.command("@speed"), no_section);
    EXPECT_EQ(f.drv.command("@flush"), "settings.ini, data.ini, budgets and traffic stats flushed.\n");

    std::ifstream in(f.drv.root.path() / "c" / "ProgramData" / "Korvalune" / "trace.txt", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string trace = text.str();
    size_t line = trace.find("kez command (0): 'speed'\r\n");
    ASSERT_NE(line, std::string::npos) << trace;
    EXPECT_EQ(trace.substr(line - 11, 11), "000000.000 ");
    EXPECT_EQ(trace.substr(line + 26), "000000.000 cannot perform command; section name still unknown.\r\n");
    EXPECT_EQ(trace.find("@speed"), std::string::npos);
}

}  // namespace
