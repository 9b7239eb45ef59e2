// l7_dns_test.cpp: the DNS step and the name cache: queries and responses,
// answers listed in the data text, CNAME chains entered under the name
// asked for, TTL caps, loops, the cache's limit, look-ups and its sweep.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/time/tick.h"
#include "common/timer/passive_timer.h"
#include "driver/classify/l7/l7_protocols.h"
#include "driver/classify/l7/tests/l7_script.h"
#include "platform/nt/clock.h"

using namespace l7_test;

namespace {
std::string name(const std::string& dotted)
{
    std::string out;
    size_t start = 0;
    while (start < dotted.size()) {
        size_t dot = dotted.find('.', start);
        if (dot == std::string::npos)
            dot = dotted.size();
        out += char(dot - start);
        out += dotted.substr(start, dot - start);
        start = dot + 1;
    }
    return out + std::string(1, '\0');
}

struct rr {
    std::string owner;
    int type;   // 1 A, 5 CNAME, 28 AAAA
    uint32_t ttl;
    std::string data;   // address bytes or target name
};

std::string message(bool response, const std::string& question, const std::vector<rr>& answers, int qtype = 1)
{
    std::string m = be16(0x1234) + bytes({response ? 0x81 : 0x01, response ? 0x80 : 0x00});
    m += be16(1) + be16(uint32_t(answers.size())) + be16(0) + be16(0);
    m += name(question) + be16(uint32_t(qtype)) + be16(1);
    for (const rr& a : answers) {
        const std::string rdata = a.type == 5 ? name(a.data) : a.data;
        m += name(a.owner) + be16(uint32_t(a.type)) + be16(1) + be32(a.ttl) + be16(uint32_t(rdata.size())) + rdata;
    }
    return m;
}

rdns_address v4(int a, int b, int c, int d)
{
    return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, uint8_t(a), uint8_t(b), uint8_t(c), uint8_t(d)};
}

// Only one fake clock may exist at a time: each test holds one, and the
// fixtures (several per test) read it.
struct fixture {
    rdns_cache cache;
    l7_udp_detector detector{&cache};
    uint64_t now = cl::tick_ms();
    std::string at(const rdns_address& a) { return rdns_cache_lookup(cache, a); }
    uint64_t expiry(const rdns_address& a) { return cache.entries.at(a).expiry; }
};
}  // namespace

TEST(l7_dns, cname_chain_enters_addresses_under_the_name_asked_for)
{
    nt::fake_clock clock;
    fixture f;
    const outcome q = play(f.detector, {{out, message(false, "q.example", {})}});
    EXPECT_EQ(q.id, l7_dns_c);
    EXPECT_TRUE(q.last_result);
    EXPECT_FALSE(q.finished);
    const outcome r = play(f.detector, {{in, message(true, "q.example",
                                                      {{"q.example", 5, 60, "c.example"},
                                                       {"c.example", 1, 60, bytes({10, 0, 0, 1})},
                                                       {"c.example", 1, 60, bytes({10, 0, 0, 2})}})}});
    EXPECT_EQ(r.id, l7_dns_c);
    // Both directions seen: the DNS step is done; the steps after it have
    // not seen a datagram yet, so the detector goes on.
    EXPECT_FALSE(r.finished);
    EXPECT_EQ(r.data, "q.example=c.example|c.example=10.0.0.1|c.example=10.0.0.2");
    EXPECT_EQ(f.at(v4(10, 0, 0, 1)), "c.example");
    EXPECT_EQ(f.at(v4(10, 0, 0, 2)), "q.example");
    EXPECT_EQ(f.expiry(v4(10, 0, 0, 1)), f.now + 60000);
    EXPECT_EQ(f.expiry(v4(10, 0, 0, 2)), f.now + 60000);
    EXPECT_EQ(f.cache.entries.size(), 2u);
}

TEST(l7_dns, directions_and_roles)
{
    nt::fake_clock clock;
    struct row {
        const char* name;
        int direction;
        bool response;
        int id;
    };
    const row rows[] = {
        {"query sent", out, false, l7_dns_c},
        {"response received", in, true, l7_dns_c},
        {"query received", in, false, l7_dns_s},
        {"response sent", out, true, l7_dns_s},
    };
    for (const row& r : rows) {
        fixture f;
        const outcome o = play(f.detector, {{r.direction, message(r.response, "a.example", {})}});
        EXPECT_EQ(o.id, r.id) << r.name;
    }
}

TEST(l7_dns, ttl_caps_loops_aaaa_and_exact_names)
{
    nt::fake_clock clock;
    fixture f;
    const std::string v6 = bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    play(f.detector, {{in, message(true, "long.example", {{"long.example", 1, 86400, bytes({1, 1, 1, 1})}})}});
    EXPECT_EQ(f.expiry(v4(1, 1, 1, 1)), f.now + 1800 * 1000);

    fixture g;
    const outcome loop = play(g.detector, {{in, message(true, "q.example", {{"q.example", 5, 60, "c.example"},
                                                                            {"c.example", 5, 60, "q.example"}})}});
    EXPECT_EQ(loop.id, l7_dns_c);
    EXPECT_TRUE(g.cache.entries.empty());

    fixture h;
    const outcome six = play(h.detector, {{in, message(true, "v6.example", {{"v6.example", 28, 30, v6}}, 28)}});
    EXPECT_EQ(six.data, "v6.example=2001:db8::1");
    rdns_address a6;
    std::copy(v6.begin(), v6.end(), a6.begin());
    EXPECT_EQ(h.at(a6), "v6.example");

    fixture k;
    play(k.detector, {{in, message(true, "Q.EXAMPLE", {{"q.example", 5, 60, "c.example"},
                                                       {"c.example", 1, 60, bytes({9, 9, 9, 9})}})}});
    EXPECT_EQ(k.at(v4(9, 9, 9, 9)), "c.example");
}

TEST(l7_dns, malformed_datagrams_are_skipped)
{
    nt::fake_clock clock;
    fixture f;
    const std::string good = message(true, "a.example", {{"a.example", 1, 60, bytes({1, 2, 3, 4})}});
    std::string truncated_answer = good.substr(0, good.size() - 2);
    std::string pointer_loop = be16(1) + bytes({0x81, 0x80}) + be16(1) + be16(0) + be16(0) + be16(0) + bytes({0xC0, 12}) +
                               be16(1) + be16(1);
    struct row {
        const char* name;
        std::string datagram;
    };
    const row rows[] = {
        {"13 bytes", good.substr(0, 13)},
        {"truncated answer", truncated_answer},
        {"compression loop", pointer_loop},
        {"three questions", good.substr(0, 4) + be16(3) + good.substr(6)},
    };
    for (const row& r : rows) {
        fixture g;
        const outcome o = play(g.detector, {{in, r.datagram}});
        EXPECT_EQ(o.id, 0) << r.name;
        EXPECT_FALSE(o.finished) << r.name;
    }
    // Every prefix of a good answer: nothing read out of bounds, and the
    // address only once the record is whole.
    for (size_t n = 1; n < good.size(); ++n) {
        fixture g;
        play(g.detector, {{in, good.substr(0, n)}});
        EXPECT_TRUE(g.cache.entries.empty()) << n;
    }
}

TEST(rdns_cache, insert_lookup_limit_and_sweep)
{
    rdns_cache cache;
    rdns_cache_insert(cache, v4(1, 2, 3, 4), "first", 1000);
    rdns_cache_insert(cache, v4(1, 2, 3, 4), "second", 2000);   // replaces
    EXPECT_EQ(rdns_cache_lookup(cache, v4(1, 2, 3, 4)), "second");
    EXPECT_EQ(cache.entries.at(v4(1, 2, 3, 4)).expiry, 2000u);
    EXPECT_EQ(rdns_cache_lookup(cache, v4(1, 2, 3, 5)), "");

    // TTL 0: found until the sweep after its expiry removes it.
    rdns_cache_insert(cache, v4(5, 5, 5, 5), "zero", 3000);
    EXPECT_EQ(rdns_cache_lookup(cache, v4(5, 5, 5, 5)), "zero");
    rdns_cache_expire(cache, 3000);
    EXPECT_EQ(rdns_cache_lookup(cache, v4(5, 5, 5, 5)), "zero");
    rdns_cache_expire(cache, 3001);
    EXPECT_EQ(rdns_cache_lookup(cache, v4(5, 5, 5, 5)), "");
    EXPECT_EQ(rdns_cache_lookup(cache, v4(1, 2, 3, 4)), "");

    for (uint32_t i = 0; rdns_cache_size(cache) < rdns_cache::max_entries; ++i)
        rdns_cache_insert(cache, v4(10, int(i >> 16 & 0xFF), int(i >> 8 & 0xFF), int(i & 0xFF)), "n", 5000);
    rdns_cache_insert(cache, v4(11, 0, 0, 0), "new", 5000);
    rdns_cache_insert(cache, v4(10, 0, 0, 0), "changed", 9000);
    EXPECT_EQ(rdns_cache_size(cache), rdns_cache::max_entries);
    EXPECT_EQ(rdns_cache_lookup(cache, v4(11, 0, 0, 0)), "");
    EXPECT_EQ(rdns_cache_lookup(cache, v4(10, 0, 0, 0)), "n");
    EXPECT_EQ(cache.entries.at(v4(10, 0, 0, 0)).expiry, 5000u);
}

TEST(rdns_cache, driver_cache_answers_dns_name_lookup)
{
    nt::fake_clock clock;
    l7_udp_detector detector;   // the driver's cache
    play(detector, {{in, message(true, "drv.example", {{"drv.example", 1, 60, bytes({172, 16, 0, 9})}})}});
    EXPECT_EQ(dns_name_lookup(v4(172, 16, 0, 9)), "drv.example");
    rdns_cache_expire(the_rdns_cache(), cl::tick_ms() + 60001);
    EXPECT_EQ(dns_name_lookup(v4(172, 16, 0, 9)), "");
}

// The driver's sweep on a passive timer under the fake clock: an entry stays
// until the first sweep after its expiry.
TEST(rdns_cache, sweep_runs_every_10_seconds)
{
    nt::fake_clock clock;
    cl::passive_timer timer{"sweep"};
    timer.start_thread();
    timer.shutdown(0);   // the thread is in its loop
    const auto advance = [&](int64_t ms) {
        clock.advance_ms(ms);
        timer.shutdown(0);
    };
    rdns_cache_insert(the_rdns_cache(), v4(192, 0, 2, 7), "swept.example", cl::tick_ms() + 15000);
    rdns_cache_start_sweep(&timer);
    advance(10000);
    EXPECT_EQ(dns_name_lookup(v4(192, 0, 2, 7)), "swept.example");
    advance(10000);
    EXPECT_EQ(dns_name_lookup(v4(192, 0, 2, 7)), "");
    rdns_cache_stop_sweep();
}
