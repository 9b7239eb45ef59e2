// cons_many_run_test.cpp: the connection listings of a port with 50,000
// flows, from outside: scripts/run starts nthost with the driver, the frame
// tool sends one datagram of each flow, and kez reads the listings. The
// binary connection table holds every flow (its reader grows its buffer);
// the text listing, whose reply kez takes into a buffer of a fixed 0x100000
// characters, is read in pages that the remote-endpoint wildcard selects,
// and the pages together hold every flow once.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/tests/run_fixture.h"

namespace {

using namespace host_test;

constexpr uint32_t flow_count = 50000;
constexpr uint32_t pages = 10;   // remote ports 4000 to 4009

// Flow i: local port 10000 + i to 203.0.113.(1 + i % 250), remote port
// 4000 + i % pages.
bytes flow_frame(uint32_t i)
{
    return udp_flow_frame(true, {203, 0, 113, uint8_t(1 + i % 250)}, uint16_t(10000 + i), uint16_t(4000 + i % pages),
                          bytes(20, 'q'));
}

// The port's "Total sessions" of UDP, or -1.
long long udp_sessions()
{
    const std::string ns = kez_says("0 ns");
    const std::string label = "Total sessions";
    const size_t at = ns.find(label);
    if (at == std::string::npos)
        return -1;
    std::string digits;
    for (size_t i = at + label.size(); i < ns.size() && ns[i] != '\n'; ++i)
        if (ns[i] >= '0' && ns[i] <= '9')
            digits += ns[i];
    return digits.empty() ? -1 : std::stoll(digits);
}

TEST(cons_many_run, the_listings_of_50000_flows_are_whole)
{
    run_host host;
    ASSERT_EQ(host.started.code, 0) << host.started.out;
    pinger_off();
    ASSERT_EQ(run({ndisframe, "route", "0001"}).code, 0);
    EXPECT_EQ(kez_says("gset udp_timeout 6000000"), "udp_timeout = 6000000\n");
    EXPECT_EQ(kez_says("gset max_udp_cons 100000"), "max_udp_cons = 100000\n");
    // The first frame opens the port; the rest follow in parts that the
    // port's queue takes whole, each once the port has counted the one
    // before (a wait for the count, with a deadline that a loaded machine
    // does not reach; each look starts kez, so the looks are a quarter of a
    // second apart, leaving the processor to the host that counts).
    ASSERT_EQ(host.inject({flow_frame(0)}, true), 0);
    ASSERT_NE(kez_says("ports").find("is_port_open=1"), std::string::npos);
    constexpr uint32_t part = 2000;
    for (uint32_t first = 0; first < flow_count; first += part) {
        frames list;
        for (uint32_t i = first; i < first + part && i < flow_count; ++i)
            list.push_back(flow_frame(i));
        ASSERT_EQ(host.inject(list, true), 0);
        const long long want = std::min(first + part, flow_count);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (udp_sessions() < want && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        ASSERT_GE(udp_sessions(), want) << "after the frames up to flow " << want;
    }

    // The binary table: a title line and one line per flow, each once.
    const result bin = run({kez, "-bincons"});
    ASSERT_EQ(bin.code, 0);
    const std::vector<std::string> table = lines_of(bin.out);
    ASSERT_EQ(table.size(), flow_count + 1) << table.front();
    std::set<std::string> locals;
    for (size_t i = 1; i < table.size(); ++i) {
        const size_t at = table[i].find("192.168.1.10:");
        ASSERT_NE(at, std::string::npos) << table[i];
        locals.insert(table[i].substr(at, table[i].find(' ', at) - at));
    }
    EXPECT_EQ(locals.size(), flow_count);

    // The whole text listing does not fit kez's reply: it ends on a whole
    // line and says it was cut.
    const std::string whole = kez_says("0 cons");
    EXPECT_LE(whole.size(), 0x100000u);
    EXPECT_EQ(whole.substr(whole.size() - 44), "(listing cut: longer than the reply buffer)\n");

    // Its pages, one per remote port: each whole (its title, an empty line
    // and its flows), together every flow once.
    std::set<std::string> listed;
    for (uint32_t p = 0; p < pages; ++p) {
        const std::string page = kez_says("0 cons *:" + std::to_string(4000 + p));
        EXPECT_EQ(page.find("(listing cut"), std::string::npos) << "page " << p;
        const std::vector<std::string> rows = lines_of(page);
        ASSERT_EQ(rows.size(), flow_count / pages + 2) << "page " << p;
        for (size_t i = 2; i < rows.size(); ++i) {
            ASSERT_EQ(rows[i].rfind("udp  192.168.1.10:", 0), 0u) << rows[i];
            listed.insert(rows[i].substr(5, rows[i].find(' ', 5) - 5));
        }
    }
    EXPECT_EQ(listed.size(), flow_count);

    EXPECT_NE(host.stop().find("nthost: driver unloaded"), std::string::npos);
}

}  // namespace
