// usage_logs_run_test.cpp: the monthly usage logs from outside: scripts/run
// starts nthost with the driver, the frame tool opens a LAN port and sends
// traffic through it, "kez flush_usage_logs" has the ports write the day,
// and logs\YYYY-MM.ini in the program-data folder holds the day's totals;
// an nthost killed with SIGKILL in the middle of traffic leaves the logs and
// data.ini whole, and the next start counts on from the log.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/tests/tool_child.h"
#include "platform/machine/test_root.h"

namespace {

using namespace host_test;

const std::string build_dir = BUILD_DIR;
const std::string run_script = std::string(SOURCE_DIR) + "/scripts/run";
const std::string kez = build_dir + "/bin/kez";
const std::string ndisframe = build_dir + "/bin/ndisframe";

// What "ndisframe describe" writes and the route record's defaults.
const std::vector<uint8_t> adapter_mac = {0x02, 0x00, 0x4B, 0x56, 0x4C, 0x01};
const std::vector<uint8_t> router_mac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

struct result {
    int code;
    std::string out;
};

result run(const std::vector<std::string>& words)
{
    child c(words);
    result r;
    r.code = c.wait_for_end();
    r.out = c.output;
    return r;
}

std::string kez_says(const std::string& command) { return run({kez, command}).out; }

// UDP between the port's address and 8.8.8.8, n bytes of frame in all.
std::vector<uint8_t> udp_frame(bool outbound, uint32_t n)
{
    std::vector<uint8_t> f;
    const std::vector<uint8_t>& to = outbound ? router_mac : adapter_mac;
    const std::vector<uint8_t>& from = outbound ? adapter_mac : router_mac;
    f.insert(f.end(), to.begin(), to.end());
    f.insert(f.end(), from.begin(), from.end());
    f.push_back(0x08);
    f.push_back(0x00);
    const uint8_t local[4] = {192, 168, 1, 10}, remote[4] = {8, 8, 8, 8};
    const uint32_t ip_length = n - 14;
    const uint8_t ip[12] = {0x45, 0, uint8_t(ip_length >> 8), uint8_t(ip_length), 0, 1, 0, 0, 64, 17, 0, 0};
    f.insert(f.end(), ip, ip + 12);
    f.insert(f.end(), outbound ? local : remote, (outbound ? local : remote) + 4);
    f.insert(f.end(), outbound ? remote : local, (outbound ? remote : local) + 4);
    // The header checksum: a received header is checked.
    uint32_t sum = 0;
    for (size_t i = 14; i < 34; i += 2)
        sum += uint32_t(f[i] << 8 | f[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    f[24] = uint8_t(~sum >> 8);
    f[25] = uint8_t(~sum);
    const uint32_t udp_length = ip_length - 20;
    const uint8_t udp[8] = {0x9C, 0x40, 0x00, 0x35, uint8_t(udp_length >> 8), uint8_t(udp_length), 0, 0};
    f.insert(f.end(), udp, udp + 8);
    while (f.size() < n)
        f.push_back(uint8_t(f.size()));
    return f;
}

std::string read_file(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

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

// The host started by scripts/run on the test's root, stopped at the end
// (also when an assertion ends the test early).
struct run_host {
    machine::test_root root;
    result started;
    bool stopped = false;
    run_host()
    {
        setenv("KORVALUNE_RUN_DIR", build_dir.c_str(), 1);
        setenv("KORVALUNE_RUN_AS_BUILT", "1", 1);
        setenv("ASAN_OPTIONS", "detect_leaks=0", 0);
        started = run({run_script});
    }
    result start() { return run({run_script}); }
    std::string stop()
    {
        stopped = true;
        return run({run_script, "stop"}).out;
    }
    ~run_host()
    {
        if (!stopped)
            stop();
        unsetenv("KORVALUNE_RUN_DIR");
        unsetenv("KORVALUNE_RUN_AS_BUILT");
    }
    // The program-data folder that scripts/run's install names.
    std::filesystem::path data_dir() const { return root.path() / "c" / "ProgramData" / "Tumo" / "Korvalune"; }
    std::filesystem::path month_log() const { return data_dir() / "logs" / (local_date("%Y-%m") + ".ini"); }

    // A route record for the simulated adapter and one frame: port 0 opens.
    void open_port()
    {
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
            list.push_back(udp_frame(outbound, n));
        const std::filesystem::path file = root.path() / name;
        write_pcap(file, list);
        return run({ndisframe, "inject", "0001", outbound ? "protocol" : "wire", file.string()}).code;
    }
    // The day's totals once the log shows them as the test wants: the
    // month file is written back 2 s after the ports wrote into it.
    std::optional<totals> totals_when(const std::function<bool(const totals&)>& wanted)
    {
        std::optional<totals> t;
        for (int i = 0; i < 200; ++i) {
            t = day_totals(read_file(month_log()), local_date("%Y-%m-%d"));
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
    run_host host;
    ASSERT_EQ(host.started.code, 0) << host.started.out;
    EXPECT_EQ(kez_says("gset traffic_stat 1").find("traffic_stat"), 0u);
    host.open_port();
    EXPECT_EQ(kez_says("flush_usage_logs"), "traffic stats flushed.\n");
    const std::optional<totals> before = host.totals_when([](const totals&) { return true; });
    ASSERT_TRUE(before) << read_file(host.month_log());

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
    const std::string log = read_file(host.month_log());
    EXPECT_NE(log.find("[protocols " + local_date("%Y-%m-%d") + "]\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[programs " + local_date("%Y-%m-%d") + "]\r\n"), std::string::npos) << log;
    EXPECT_TRUE(whole_ini(log)) << log;
}

TEST(usage_logs_run, nthost_killed_during_traffic_leaves_whole_files_and_the_next_start_counts_on)
{
    run_host host;
    ASSERT_EQ(host.started.code, 0) << host.started.out;
    kez_says("gset traffic_stat 1");
    host.open_port();
    host.inject(true, {1000, 1000});
    // "flush" saves the port's section of data.ini; "flush_usage_logs" the day.
    kez_says("flush");
    EXPECT_EQ(kez_says("flush_usage_logs"), "traffic stats flushed.\n");
    const std::optional<totals> written = host.totals_when([](const totals& t) { return t.sent >= 2 * 986; });
    ASSERT_TRUE(written) << read_file(host.month_log());
    const std::filesystem::path data_ini = host.data_dir() / "data.ini";
    for (int i = 0; i < 200 && !std::filesystem::exists(data_ini); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string data_before = read_file(data_ini);

    // Traffic and flushes go on while nthost is killed.
    const pid_t pid = pid_t(std::stol(read_file(host.root.path() / "nthost.pid")));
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

    const std::string log = read_file(host.month_log());
    EXPECT_TRUE(whole_ini(log)) << log;
    const std::optional<totals> left = day_totals(log, local_date("%Y-%m-%d"));
    ASSERT_TRUE(left) << log;
    EXPECT_GE(left->sent, written->sent);
    const std::string data_after = read_file(data_ini);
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
    host.stopped = false;
    kez_says("gset traffic_stat 1");
    host.open_port();   // one frame of 60 bytes out, counted when the port had opened in time
    host.inject(true, {1000});
    EXPECT_EQ(kez_says("flush_usage_logs"), "traffic stats flushed.\n");
    const std::optional<totals> counted_on =
        host.totals_when([&](const totals& t) { return t.sent >= left->sent + 986; });
    ASSERT_TRUE(counted_on) << read_file(host.month_log());
    EXPECT_TRUE(counted_on->sent == left->sent + 986 || counted_on->sent == left->sent + 46 + 986)
        << counted_on->sent << " after " << left->sent;
}
