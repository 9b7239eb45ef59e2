// tracert_test.cpp: the traceroute engine: its probes and the answers it
// recognises, a trace to the loopback address through /stats/ping, bad
// destinations, concurrent restarts and its firewall rule.
#include "dll/web/tracert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <thread>

#include "common/http_server/wfirewall_vista.h"
#include "common/packet/checksum.h"
#include "common/text/utf8.h"
#include "dll/web/tests/web_fixture.h"

using namespace web_test;

namespace {

// Exercises the traceroute engine at two levels. The engine tests build probes for given
// addresses, check their bytes, then place handmade ICMP answers in the receive buffer and let
// interpret match them to a hop, with no network involved. The server tests ask /stats/ping over
// HTTP and read the hop states out of the JSON; requests for the same destination continue one
// trace unless they ask for a reset. The last test follows the firewall rule through a start and
// stop of the server.
cl::dual_ip_adr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    cl::dual_ip_adr out{};
    // The two 0xff bytes make this the IPv4-mapped form ::ffff:a.b.c.d, which lets one 16-byte
    // type hold both families.
    out.b[10] = out.b[11] = 0xff;
    out.b[12] = a;
    out.b[13] = b;
    out.b[14] = c;
    out.b[15] = d;
    return out;
}

// Gives 2001:db8::last, from the prefix reserved for documentation.
cl::dual_ip_adr v6_doc(uint8_t last)
{
    cl::dual_ip_adr out{};
    out.b[0] = 0x20;
    out.b[1] = 0x01;
    out.b[2] = 0x0d;
    out.b[3] = 0xb8;
    out.b[15] = last;
    return out;
}

// The states of the hops in a ping answer, in order.
std::vector<int> states(const std::string& json)
{
    std::vector<int> out;
    static const std::regex state("\"state\":([0-9]+)");
    for (auto it = std::sregex_iterator(json.begin(), json.end(), state); it != std::sregex_iterator(); ++it)
        out.push_back(std::stoi((*it)[1]));
    return out;
}

class tracert : public web_fixture {};

}  // namespace

TEST(tracert_engine, probes_carry_the_hop_and_a_valid_checksum)
{
    // Declared before the engine, so it is destroyed after it.
    machine::test_root root;
    web::upd_tracert engine;
    engine.set_addresses(v4(10, 0, 0, 9), v4(10, 0, 0, 1));
    const std::vector<uint8_t> p = engine.probe_bytes(4);
    // 20 bytes of IPv4 header, 8 of UDP header and 8 of payload.
    ASSERT_EQ(p.size(), 36u);
    EXPECT_EQ(p[0], 0x45);
    EXPECT_EQ(p[3], 36);
    EXPECT_EQ(p[5], 5);      // identification: hop index + 1
    EXPECT_EQ(p[8], 5);      // ttl
    EXPECT_EQ(p[9], 17);
    EXPECT_EQ(p[21], 7);
    EXPECT_EQ(p[23], 7);
    uint8_t pseudo[12] = {};
    std::memcpy(pseudo, p.data() + 12, 8);
    pseudo[9] = 17;
    pseudo[11] = 16;
    // The sum runs over the pseudo header and the datagram with its checksum already filled in, so
    // a correct checksum gives 0.
    EXPECT_EQ(cl::inet_checksum(cl::inet_checksum_add(0, pseudo, 12), p.data() + 20, 16), 0);

    engine.set_addresses(v6_doc(1), v6_doc(2));
    const std::vector<uint8_t> q = engine.probe_bytes(29);
    // 40 bytes of IPv6 header, 8 of fragment header and 16 of UDP. IPv6 has no identification
    // field of its own, so the fragment header (next header 44) carries the hop number, 29 + 1 =
    // 30, in byte 47.
    ASSERT_EQ(q.size(), 64u);
    EXPECT_EQ(q[0], 0x60);
    EXPECT_EQ(q[5], 24);
    EXPECT_EQ(q[6], 44);
    EXPECT_EQ(q[7], 30);
    EXPECT_EQ(q[40], 17);
    EXPECT_EQ(q[47], 30);
    uint8_t pseudo6[40] = {};
    std::memcpy(pseudo6, q.data() + 8, 32);
    pseudo6[35] = 16;
    // The pseudo header names UDP, not the fragment header that comes first in the packet.
    pseudo6[39] = 17;
    EXPECT_EQ(cl::inet_checksum(cl::inet_checksum_add(0, pseudo6, 40), q.data() + 48, 16), 0);
}

TEST(tracert_engine, answers_are_recognised_by_the_quoted_probe)
{
    machine::test_root root;
    web::upd_tracert engine;
    engine.set_addresses(v4(10, 0, 0, 9), v4(10, 0, 0, 1));
    const std::vector<uint8_t> probe = engine.probe_bytes(6);
    // IPv4 header of the ICMP message, ICMP header, the quoted probe.
    auto answer = [&](uint8_t type) {
        std::vector<uint8_t> a(20 + 8 + 28);
        a[0] = 0x45;
        a[3] = uint8_t(a.size());
        a[9] = 1;
        a[20] = type;
        std::memcpy(a.data() + 28, probe.data(), 28);
        return a;
    };
    struct row { std::vector<uint8_t> bytes; int32_t index; bool final; };
    std::vector<uint8_t> cut = answer(11);
    // This leaves 40 - 28 = 12 bytes of the quoted probe, less than its IP header. Only 40 bytes
    // are then copied to the buffer, so interpret must go by the length it is given.
    cut.resize(40);
    std::vector<uint8_t> not_icmp = answer(11);
    not_icmp[9] = 17;
    std::vector<uint8_t> fragment = answer(11);
    // Byte 7 of the quoted header is the low part of the fragment offset; a later fragment does
    // not begin with the UDP header.
    fragment[28 + 7] = 1;
    const row rows[] = {
        {answer(11), 6, false}, {answer(3), 6, true}, {cut, -1, true}, {not_icmp, -1, true}, {fragment, -1, true},
    };
    for (const row& r : rows) {
        std::memcpy(engine.receive_buffer(), r.bytes.data(), r.bytes.size());
        // Starts as true so that the time-exceeded row shows interpret clearing it. For
        // unrecognised answers the flag is not checked.
        bool final = true;
        EXPECT_EQ(engine.interpret(r.bytes.size(), final), r.index);
        if (r.index >= 0) EXPECT_EQ(final, r.final);
    }

    engine.set_addresses(v6_doc(1), v6_doc(2));
    const std::vector<uint8_t> probe6 = engine.probe_bytes(12);
    // The IPv6 message starts at its ICMPv6 header, without the IP header that the IPv4 answer has
    // in front.
    std::vector<uint8_t> a6(8 + 56);
    a6[0] = 3;
    std::memcpy(a6.data() + 8, probe6.data(), 56);
    std::memcpy(engine.receive_buffer(), a6.data(), a6.size());
    bool final = true;
    EXPECT_EQ(engine.interpret(a6.size(), final), 12);
    EXPECT_FALSE(final);
    a6[0] = 129;   // an echo reply is no error message
    std::memcpy(engine.receive_buffer(), a6.data(), a6.size());
    EXPECT_EQ(engine.interpret(a6.size(), final), -1);
}

TEST_F(tracert, ping_answers_thirty_hops_and_the_loopback_address_ends_them)
{
    start_server();
    const reply first = get("/stats/ping?dest=127.0.0.1&timeout=1500");
    EXPECT_EQ(first.header("Content-Type"), "text/javascript");
    const std::string& body = first.body;
    ASSERT_EQ(body.substr(0, 9), "{\"ticks\":") << body;
    for (int ttl = 1; ttl <= 30; ++ttl)
        EXPECT_NE(body.find("{\"ttl\":" + std::to_string(ttl) + ","), std::string::npos) << ttl;
    const std::vector<int> s = states(body);
    ASSERT_EQ(s.size(), 30u);
    for (int v : s) EXPECT_LE(v, 1);
    // A hop without samples reports the largest 64-bit value as its minimum, so that any first
    // sample can lower it.
    EXPECT_NE(body.find("\"cnt\":0,\"avg\":0,\"min\":18446744073709551615,\"max\":0"), std::string::npos);
    // Port 7 of the loopback address answers "port unreachable": every hop
    // ends without a sample (a probe each 100 ms; bounded wait).
    std::string last;
    for (int i = 0; i < 600; ++i) {
        last = get("/stats/ping?dest=127.0.0.1").body;
        const std::vector<int> now = states(last);
        // The size check is needed because all_of is true for an empty list, which an error answer
        // would give.
        if (now.size() == 30 && std::all_of(now.begin(), now.end(), [](int v) { return v == 3; })) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::vector<int> done = states(last);
    ASSERT_EQ(done.size(), 30u) << last;
    for (int v : done) EXPECT_EQ(v, 3) << last;
    EXPECT_EQ(last.find("\"cnt\":1"), std::string::npos);
    // With reset all hops start again.
    for (int v : states(get("/stats/ping?dest=127.0.0.1&reset=1").body)) EXPECT_LE(v, 1);
}

TEST_F(tracert, bad_and_missing_destinations_are_answered_with_errors)
{
    start_server();
    EXPECT_EQ(get("/stats/ping").body, "{\"error\":\"missing ping destination\"}");
    // Starts a valid trace first, so that the bad names below have one they could wrongly
    // continue.
    EXPECT_EQ(states(get("/stats/ping?dest=127.0.0.1").body).size(), 30u);
    const std::string rows[] = {"bogus", "1.2.3", "256.1.1.1", "1.2.3.4.5", "example.org", "[::1"};
    for (const std::string& d : rows)
        EXPECT_EQ(get("/stats/ping?dest=" + d).body, "{\"error\":\"invalid ping destination\"}") << d;
    // The previous trace is not carried on under the bad name.
    EXPECT_EQ(get("/stats/ping?dest=bogus").body, "{\"error\":\"invalid ping destination\"}");
    // The destination is [::1] with its brackets percent-encoded.
    EXPECT_EQ(states(get("/stats/ping?dest=%5B::1%5D").body).size(), 30u);
}

TEST_F(tracert, restarts_from_many_requests_at_once_are_serialised)
{
    start_server();
    std::vector<std::thread> clients;
    for (int t = 0; t < 6; ++t)
        clients.emplace_back([this, t] {
            for (int i = 0; i < 8; ++i) {
                // Neighbouring threads ask for different address families in the same round, so
                // the 48 requests keep forcing restarts. Each answer must still list a full set of
                // 30 hops.
                const std::string dest = (i + t) % 2 ? "127.0.0.1" : "[::1]";
                const std::string body = get("/stats/ping?dest=" + dest + "&reset=1").body;
                EXPECT_EQ(states(body).size(), 30u) << body;
            }
        });
    for (std::thread& c : clients) c.join();
}

TEST_F(tracert, the_icmpv6_rule_lives_with_the_engine)
{
    cl::wfirewall_vista fw;
    ASSERT_TRUE(fw.init(7));
    const auto rule_count = [&fw] {
        size_t n = 0;
        fw.find_rule([&n](const cl::wfirewall_vista::rule&) {
            ++n;
            return false;   // visit them all
        });
        return n;
    };
    start_server();
    const auto rule = fw.get_rule(web::icmpv6_rule_name);
    ASSERT_TRUE(rule);
    EXPECT_EQ(rule->protocol, 58);
    // ICMPv6 types 1, 3 and 4 are destination unreachable, time exceeded and parameter problem.
    EXPECT_EQ(cl::to_utf8(rule->icmp_types_and_codes), "1:*,3:*,4:*");
    EXPECT_TRUE(fw.rule_is_active(*rule));
    EXPECT_EQ(rule_count(), 2u);   // with the server's port rule
    stop_web_server();
    // Keeps the fixture's flag in step with the server just stopped.
    started = false;
    EXPECT_EQ(rule_count(), 0u);
    // One that exists before, whatever its properties, is not added twice.
    ASSERT_TRUE(fw.add_rule(web::icmpv6_rule_name, [](cl::wfirewall_vista::rule& r) { r.protocol = 58; }));
    init_skins();
    started = true;
    ASSERT_EQ(web::wait_started(60000), web::server_state::serving);
    // The rule added by hand and the server's port rule; a second ICMPv6 rule would make it 3.
    EXPECT_EQ(rule_count(), 2u);
}
