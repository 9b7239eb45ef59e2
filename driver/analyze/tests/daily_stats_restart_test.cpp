// daily_stats_restart_test.cpp: the day's usage log across a stop and start
// of the driver in this process: the unload writes it, the next start reads
// it back, and an entry that a move emptied does not come back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "driver/analyze/daily_stats.h"
#include "driver/common/tcp_con.h"
#include "driver/classify/l7/l7_detectors.h"
#include "driver/common/ts_info.h"
#include "driver/classify/l7/l7_protocols.h"
#include "driver/module/tests/driver_start_fixture.h"

namespace {

std::string read_file(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

ts_info received_segment(tcp_con& con, uint16_t ip_len)
{
    static const uint8_t header[20] = {0x45};
    ts_info info;
    info.flags = tsf_received;
    info.hdr = header;
    info.ip_len = ip_len;
    info.wire_total = ip_len + 14u;
    info.tcp = &con;
    return info;
}

TEST(daily_stats_restart, the_day_is_written_at_unload_and_read_at_the_next_start)
{
    start_test::started_driver drv;
    // The first open of the control device loads the settings, and with
    // them the program-data directory.
    auto settings_loaded = [&drv] {
        nt::file_object file = drv.open_handle();
        drv.send(file, nt::irp_major::close);
    };
    settings_loaded();
    const std::filesystem::path log = drv.data_dir() / "logs" / "2026-01.ini";

    tcp_con con;
    con.detector.reset(new_l7_tcp_detector(nullptr));   // detection runs
    daily_traffic_stats* day = daily_stats_current();
    drv.pass_ms(0);   // the deferred load
    ASSERT_TRUE(day->month.load());
    for (int i = 0; i < 10; ++i) {
        daily_stats_account(day, received_segment(con, 1000), -1);
        con.stats.good.bytes[1] += 1000;
    }
    stats_log_write(day);
    drv.pass_ms(2500);   // the month file's write-back
    ASSERT_NE(read_file(log).find("UNKNOWN=10000 0\r\n"), std::string::npos) << read_file(log);

    // Recognised after 10 000 bytes: they move to the protocol.
    con.set_l7_id(l7_http_s);
    con.stats.good.bytes[1] += 500;
    daily_stats_account(day, received_segment(con, 500), -1);
    stats_log_write(day);
    daily_stats_release(day);
    drv.unload();
    const std::string written = read_file(log);
    EXPECT_EQ(written.find("UNKNOWN="), std::string::npos) << written;
    EXPECT_NE(written.find("HTTP_S=10500 0\r\n"), std::string::npos) << written;
    EXPECT_NE(written.find("[totals 2026-01-01]\r\ntotal=10500 0\r\ntotal_frag=10654 0\r\n"), std::string::npos)
        << written;
    EXPECT_TRUE(the_stat_files_map().days.empty());
    EXPECT_TRUE(the_stat_files_map().months.empty());

    ASSERT_EQ(drv.start(), nt::status::success);
    settings_loaded();
    day = daily_stats_current();
    drv.pass_ms(0);
    ASSERT_TRUE(day->month.load());
    EXPECT_EQ(day->received.protocols[size_t(protocol_stat_index(0))], 0);
    EXPECT_EQ(day->received.protocols[size_t(protocol_stat_index(l7_http_s))], 10500);
    EXPECT_EQ(day->received.total, 10500);
    EXPECT_EQ(day->received.total_frag, 10654);
    // Counting goes on from what was read.
    tcp_con next;
    next.set_l7_id(l7_http_s);
    next.prog_flags = prog_flag_protocol_moved;
    daily_stats_account(day, received_segment(next, 100), -1);
    daily_stats_release(day);
    drv.unload();
    EXPECT_NE(read_file(log).find("HTTP_S=10600 0\r\n"), std::string::npos) << read_file(log);
    EXPECT_NE(read_file(log).find("total=10600 0\r\n"), std::string::npos) << read_file(log);
}

}  // namespace
