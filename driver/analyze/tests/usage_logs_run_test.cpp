// usage_logs_run_test.cpp: the monthly usage logs from outside: scripts/run
// starts nthost with the driver, the frame tool opens a LAN port and sends
// traffic through it, "kez flush_usage_logs" has the ports write the day,
// and logs\YYYY-MM.ini in the program-data folder holds the day's totals;
// an nthost killed with SIGKILL in the middle of traffic leaves the logs and
// data.ini whole, and the next start counts on from the log.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/tests/run_fixture.h"

namespace {

using namespace host_test;

// Local date now, as the driver names its days and months.
std::string local_date(const char* format)
{
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buffer[16];
    std::strftime(buffer, sizeof buffer, format, &tm);
    return buffer;
}

struct totals {
    long long received = 0, sent = 0, received_frag = 0, sent_frag = 0;
};

// The totals of a day in a log's text; none when the section or a key is
// missing.
std::optional<totals> day_totals(const std::string& text, const std::string& day)
{
    const size_t at = text.find("[totals " + day + "]\r\n");
    if (at == std::string::npos)
        return std::nullopt;
    const size_t end = text.find("\r\n[", at + 1);
    const std::string section = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    totals t;
    const size_t total = section.find("\r\ntotal="), frag = section.find("\r\ntotal_frag=");
    if (total == std::string::npos || frag == std::string::npos)
        return std::nullopt;
    if (std::sscanf(section.c_str() + total + 8, "%lld %lld", &t.received, &t.sent) != 2 ||
        std::sscanf(section.c_str() + frag + 13, "%lld %lld", &t.received_frag, &t.sent_frag) != 2)
        return std::nullopt;
    return t;
}

// An ini file as the cached ini writes it: every line a section head, a
// key with "=", a comment or empty, each ended by CR LF.
bool whole_ini(const std::string& bytes)
{
    std::string text = bytes.rfind("\xEF\xBB\xBF", 0) == 0 ? bytes.substr(3) : bytes;
    if (text.empty())
        return true;
    if (text.size() < 2 || text.compare(text.size() - 2, 2, "\r\n") != 0)
        return false;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find("\r\n", start);
        const std::string line = text.substr(start, end - start);
        start = end + 2;
        if (line.empty() || line[0] == ';')
            continue;
        if (line[0] == '[' ? line.back() != ']' : line.find('=') == std::string::npos)
            return false;
    }
    return true;
}

// The host of run_fixture.h with the paths of the month's log and the
// steps these tests repeat.
struct usage_host : run_host {
    std::filesystem::path month_log() const { return data_dir / "logs" / (local_date("%Y-%m") + ".ini"); }

    // A route record for the simulated adapter and one frame: port 0 opens.
    // The driver's pinger stays off: on a loaded machine its probes enter
    // the day's exact sums.
    void open_port()
    {
        pinger_off();
        ASSERT_EQ(run({ndisframe, "route", "0001"}).code, 0);
        inject(true, {60});
        ASSERT_NE(kez_says("ports").find("is_port_open=1"), std::string::npos) << kez_says("ports");
    }
    void inject(bool outbound, const std::vector<uint32_t>& sizes) { EXPECT_EQ(try_inject(outbound, sizes), 0); }
    // The frame tool's exit code (1 once nthost is gone).
    int try_inject(bool outbound, const std::vector<uint32_t>& sizes, const char* name = "frames.pcap")
    {
        frames list;
        for (uint32_t n : sizes)
            list.push_back(udp_frame(outbound, n, 0, true));
        return run_host::inject(list, outbound, name);
    }
    // The day's totals once the log shows them as the test wants: the
    // month file is written back 2 s after the ports wrote into it.
    std::optional<totals> totals_when(const std::function<bool(const totals&)>& wanted)
    {
        std::optional<totals> t;
        for (int i = 0; i < 200; ++i) {
            t = day_totals(file_bytes(month_log()), local_date("%Y-%m-%d"));
            if (t && wanted(*t))
                return t;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return t;
    }
};

}  // namespace

TEST(usage_logs_run, flush_usage_logs_writes_the_day_with_the_traffic_sums)
{
    usage_host host;
    ASSERT_EQ(host.started.code, 0) << host.started.out;
    EXPECT_EQ(kez_says("gset traffic_stat 1").find("traffic_stat"), 0u);
    // The port's pingers would add their test pings to the sums from its
    // first slot on: none may ping.
    EXPECT_EQ(kez_says("gset ping_icmp 0"), "ping_icmp = 0\n");
    EXPECT_EQ(kez_says("gset ping_udp 0"), "ping_udp = 0\n");
    host.open_port();
    EXPECT_EQ(kez_says("flush_usage_logs"), "traffic stats flushed.\n");
    const std::optional<totals> before = host.totals_when([](const totals&) { return true; });
    ASSERT_TRUE(before) << file_bytes(host.month_log());

    // Three frames out (1514, 600 and 1000 bytes), two in (1000 bytes each):
    // the analysed IP bytes are the frames less their Ethernet headers.
    host.inject(true, {1514, 600, 1000});
    host.inject(false, {1000, 1000});
    EXPECT_EQ(kez_says("flush_usage_logs"), "traffic stats flushed.\n");
    const std::optional<totals> after = host.totals_when(
        [&](const totals& t) { return t.sent != before->sent && t.received != before->received; });
    ASSERT_TRUE(after);
    EXPECT_EQ(after->sent - before->sent, 1500 + 586 + 986);
    EXPECT_EQ(after->sent_frag - before->sent_frag, 1500 + 586 + 986);
    EXPECT_EQ(after->received - before->received, 2 * 986);
    EXPECT_EQ(after->received_frag - before->received_frag, 2 * 986);
    const std::string log = file_bytes(host.month_log());
    EXPECT_NE(log.find("[protocols " + local_date("%Y-%m-%d") + "]\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[programs " + local_date("%Y-%m-%d") + "]\r\n"), std::string::npos) << log;
    EXPECT_TRUE(whole_ini(log)) << log;
}

TEST(usage_logs_run, nthost_killed_during_traffic_leaves_whole_files_and_the_next_start_counts_on)
{
    usage_host host;
    ASSERT_EQ(host.started.code, 0) << host.started.out;
    kez_says("gset traffic_stat 1");
    host.open_port();
    host.inject(true, {1000, 1000});
    // "flush" saves the port's section of data.ini; "flush_usage_logs" the day.
    kez_says("flush");
    EXPECT_EQ(kez_says("flush_usage_logs"), "traffic stats flushed.\n");
    const std::optional<totals> written = host.totals_when([](const totals& t) { return t.sent >= 2 * 986; });
    ASSERT_TRUE(written) << file_bytes(host.month_log());
    const std::filesystem::path data_ini = host.data_dir / "data.ini";
    for (int i = 0; i < 200 && !std::filesystem::exists(data_ini); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string data_before = file_bytes(data_ini);

    // Traffic and flushes go on while nthost is killed.
    const pid_t pid = pid_t(std::stol(file_bytes(host.root.path() / "nthost.pid")));
    std::thread traffic([&host] {
        for (int i = 0; i < 6; ++i) {
            host.try_inject(i % 2 == 0, {1200, 800, 1400}, "killed.pcap");
            run({kez, "flush_usage_logs"});
            run({kez, "flush"});
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    traffic.join();
    host.stop();   // clears what the killed host left

    const std::string log = file_bytes(host.month_log());
    EXPECT_TRUE(whole_ini(log)) << log;
    const std::optional<totals> left = day_totals(log, local_date("%Y-%m-%d"));
    ASSERT_TRUE(left) << log;
    EXPECT_GE(left->sent, written->sent);
    const std::string data_after = file_bytes(data_ini);
    EXPECT_TRUE(whole_ini(data_after)) << data_after;
    // What data.ini held before the kill is all still there.
    std::istringstream lines(data_before);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] == '[') {
            EXPECT_NE(data_after.find(line), std::string::npos) << line << "\n" << data_after;
        }
    }

    // The next start reads the day back and counts on from it.
    const result again = host.start();
    ASSERT_EQ(again.code, 0) << again.out;
    kez_says("gset traffic_stat 1");
    host.open_port();   // one frame of 60 bytes out, counted when the port had opened in time
    host.inject(true, {1000});
    EXPECT_EQ(kez_says("flush_usage_logs"), "traffic stats flushed.\n");
    const std::optional<totals> counted_on =
        host.totals_when([&](const totals& t) { return t.sent >= left->sent + 986; });
    ASSERT_TRUE(counted_on) << file_bytes(host.month_log());
    EXPECT_TRUE(counted_on->sent == left->sent + 986 || counted_on->sent == left->sent + 46 + 986)
        << counted_on->sent << " after " << left->sent;
}
