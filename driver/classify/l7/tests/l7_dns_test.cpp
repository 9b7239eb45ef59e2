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

    // Names are compared exactly: the answer does not belong to the upper-case
    // question, so nothing of it is entered.
    fixture k;
    play(k.detector, {{in, message(true, "Q.EXAMPLE", {{"q.example", 5, 60, "c.example"},
                                                       {"c.example", 1, 60, bytes({9, 9, 9, 9})}})}});
    EXPECT_EQ(k.at(v4(9, 9, 9, 9)), "");
}

// Only records that answer the question go into the cache: an owner that is
// the question or a name its CNAME chain leads to. The data text still
// lists every answer.
TEST(l7_dns, records_that_answer_no_question_are_not_cached)
{
    nt::fake_clock clock;
    struct row {
        const char* name;
        std::vector<rr> answers;
        rdns_address address;
        std::string cached;
    };
    const row rows[] = {
        {"owner is the question", {{"q.example", 1, 60, bytes({1, 1, 1, 1})}}, v4(1, 1, 1, 1), "q.example"},
        {"unrelated owner", {{"bank.example", 1, 60, bytes({2, 2, 2, 2})}}, v4(2, 2, 2, 2), ""},
        {"unrelated owner beside a good record",
         {{"q.example", 1, 60, bytes({1, 1, 1, 1})}, {"bank.example", 1, 60, bytes({3, 3, 3, 3})}},
         v4(3, 3, 3, 3),
         ""},
        {"chain from the question", {{"q.example", 5, 60, "c.example"}, {"c.example", 1, 60, bytes({4, 4, 4, 4})}},
         v4(4, 4, 4, 4),
         "q.example"},
        {"chain not from the question",
         {{"other.example", 5, 60, "c.example"}, {"c.example", 1, 60, bytes({5, 5, 5, 5})}},
         v4(5, 5, 5, 5),
         ""},
    };
    for (const row& r : rows) {
        fixture f;
        const outcome o = play(f.detector, {{in, message(true, "q.example", r.answers)}});
        EXPECT_EQ(o.id, l7_dns_c) << r.name;
        EXPECT_EQ(f.at(r.address), r.cached) << r.name;
    }
}

// Names are data from the network: every byte outside '!'..'~', and '\',
// is written as '\' and three digits wherever the name goes (data text,
// cache, host names), so no line can be broken or forged with one.
TEST(l7_dns, names_with_control_bytes_are_escaped)
{
    nt::fake_clock clock;
    struct row {
        std::string label;
        std::string text;
    };
    const row rows[] = {
        {"a\nb", "a\\010b"},
        {"x\r\n:=T1= tcp", "x\\013\\010:=T1=\\032tcp"},
        {"esc\x1b[2J", "esc\\027[2J"},
        {"back\\slash", "back\\092slash"},
        {"caf\xc3\xa9", "caf\\195\\169"},
        {"tab\tdel\x7f", "tab\\009del\\127"},
    };
    for (const row& r : rows) {
        fixture f;
        const std::string q = r.label + ".example";
        const outcome o = play(f.detector, {{in, message(true, q, {{q, 1, 60, bytes({7, 7, 7, 7})}})}});
        const std::string text = r.text + ".example";
        EXPECT_EQ(o.data, text + "=7.7.7.7") << r.text;
        EXPECT_EQ(f.at(v4(7, 7, 7, 7)), text) << r.text;
    }
}

// A '.' inside a label is no label boundary: it shows as \046, so that the
// one label "www.bank.com" of a name cannot pass for three.
TEST(l7_dns, a_dot_inside_a_label_is_escaped)
{
    nt::fake_clock clock;
    fixture f;
    const std::string q = std::string(1, char(12)) + "www.bank.com" + name("example");
    std::string m = be16(0x1234) + bytes({0x81, 0x80}) + be16(1) + be16(1) + be16(0) + be16(0);
    m += q + be16(1) + be16(1);
    m += q + be16(1) + be16(1) + be32(60) + be16(4) + bytes({7, 7, 7, 7});
    const outcome o = play(f.detector, {{in, m}});
    EXPECT_EQ(o.data, "www\\046bank\\046com.example=7.7.7.7");
    EXPECT_EQ(f.at(v4(7, 7, 7, 7)), "www\\046bank\\046com.example");
}

// A flow that only sends queries keeps the names of its latest questions
// only, and the step empties them when it ends.
TEST(l7_dns, a_flow_keeps_a_bounded_number_of_names)
{
    nt::fake_clock clock;
    rdns_cache cache;
    l7_dns_step step;
    step.cache = &cache;
    for (int i = 0; i < 1000; ++i) {
        const std::string m = message(false, "n" + std::to_string(i) + ".example", {});
        ASSERT_TRUE(step.detect(out, reinterpret_cast<const uint8_t*>(m.data()), uint32_t(m.size())));
    }
    ASSERT_EQ(step.reader.names.size(), dns_flow_names_max);
    EXPECT_EQ(step.reader.names.back(), "n999.example");
    // An answer to one of the latest questions still goes in under its alias.
    const std::string r = message(true, "n999.example",
                                  {{"n999.example", 5, 60, "c.example"}, {"c.example", 1, 60, bytes({8, 8, 8, 8})}});
    EXPECT_TRUE(step.detect(in, reinterpret_cast<const uint8_t*>(r.data()), uint32_t(r.size())));
    EXPECT_EQ(rdns_cache_lookup(cache, v4(8, 8, 8, 8)), "n999.example");
    EXPECT_TRUE(step.finished);
    EXPECT_TRUE(step.reader.names.empty());

    // Answers that only ever arrive: the data text stops growing.
    l7_dns_step answers;
    answers.cache = &cache;
    for (int i = 0; i < 500; ++i) {
        const std::string m = message(true, "a.example", {{"a.example", 1, 60, bytes({9, 0, 0, 1})}});
        answers.detect(in, reinterpret_cast<const uint8_t*>(m.data()), uint32_t(m.size()));
    }
    EXPECT_LE(answers.data.size(), dns_data_text_max);
    EXPECT_LE(answers.reader.names.size(), dns_flow_names_max);
}

// A long CNAME chain is followed once: the alias at its head and every
// address at its end are entered.
TEST(l7_dns, long_cname_chains_resolve)
{
    nt::fake_clock clock;
    fixture f;
    std::vector<rr> chain;
    for (int i = 0; i < 200; ++i)
        chain.push_back({i == 0 ? "q.example" : "c" + std::to_string(i) + ".example", 5, 60,
                         "c" + std::to_string(i + 1) + ".example"});
    chain.push_back({"c200.example", 1, 60, bytes({6, 6, 6, 6})});
    play(f.detector, {{in, message(true, "q.example", chain)}});
    EXPECT_EQ(f.at(v4(6, 6, 6, 6)), "q.example");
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

    // A full cache (one host flooding it) still takes new names: the entry
    // answered longest ago makes room; a renewed entry counts as new.
    rdns_cache_insert(cache, v4(9, 9, 9, 9), "early", 9000);
    for (uint32_t i = 0; rdns_cache_size(cache) < rdns_cache::max_entries; ++i)
        rdns_cache_insert(cache, v4(10, int(i >> 16 & 0xFF), int(i >> 8 & 0xFF), int(i & 0xFF)), "n", 5000);
    rdns_cache_insert(cache, v4(9, 9, 9, 9), "renewed", 9000);
    rdns_cache_insert(cache, v4(11, 0, 0, 0), "new", 5000);
    rdns_cache_insert(cache, v4(10, 0, 0, 1), "changed", 9000);
    EXPECT_EQ(rdns_cache_size(cache), rdns_cache::max_entries);
    EXPECT_EQ(rdns_cache_lookup(cache, v4(11, 0, 0, 0)), "new");
    EXPECT_EQ(rdns_cache_lookup(cache, v4(10, 0, 0, 0)), "");   // the oldest made room
    EXPECT_EQ(rdns_cache_lookup(cache, v4(9, 9, 9, 9)), "renewed");
    EXPECT_EQ(rdns_cache_lookup(cache, v4(10, 0, 0, 1)), "changed");
    EXPECT_EQ(cache.entries.at(v4(10, 0, 0, 1)).expiry, 9000u);
    // Sweeping keeps the age list in step with the entries.
    rdns_cache_expire(cache, 6000);
    EXPECT_EQ(rdns_cache_size(cache), 2u);
    EXPECT_EQ(cache.by_age.size(), 2u);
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

// Datagrams that are no DNS message count only as a direction seen: a
// query that comes after them still matches, and the step finishes after
// the datagram that shows the second direction, whatever came before.
TEST(l7_dns, datagrams_before_the_first_dns_message_count_as_directions_only)
{
    struct row {
        const char* name;
        std::vector<chunk> script;
        int id;
        bool dns_step_done;   // a later query no longer matches
    };
    const std::string query = message(false, "late.example", {});
    const std::string other = std::string(40, 'x');
    const row rows[] = {
        {"noise sent, then a query", {{out, other}, {out, query}}, l7_dns_c, false},
        {"noise received, then a query sent", {{in, other}, {out, query}}, l7_dns_c, true},
        {"noise both ways, then a query", {{in, other}, {out, other}, {out, query}}, 0, true},
        {"a query, then noise received", {{out, query}, {in, other}}, l7_dns_c, true},
    };
    nt::fake_clock clock;
    for (const row& r : rows) {
        fixture f;
        const outcome o = play(f.detector, r.script);
        EXPECT_EQ(o.id, r.id) << r.name;
        const outcome later = play(f.detector, {{out, message(false, "later.example", {})}});
        EXPECT_EQ(later.last_result, !r.dns_step_done) << r.name;
    }
}
