// connection_history_test.cpp: the connection sampler against a fake driver
// that answers with scripted table pages, the current-connections JSON
// replayed from its samples, and the service's resident memory over hours of
// sampling under the fake clock.
#include "dll/web/connection_history.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <thread>

#include <malloc.h>
#include <unistd.h>
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/allocator_interface.h>
#define KV_TEST_ASAN 1
#endif
#endif

#include "common/http_server/http_auth.h"
#include "common/timer/global_timers.h"
#include "dll/web/tests/web_fixture.h"
#include "platform/nt/clock.h"

using namespace web_test;

namespace {

struct record {
    uint8_t remote_v4[4] = {10, 0, 0, 2};
    uint16_t remote_port = 443, local_port = 50000;
    uint8_t class_id = 10;
    bool tcp = true, closed = false;
    uint64_t key = 1;
    uint64_t sent = 1000, received = 2000, sent_interval = 100, received_interval = 200;
    uint64_t age_ms = 5000;
    uint32_t rtt = 25000;
    std::u16string program = u"app.exe", c = u"cls", sc = u"base";
    std::string l7d = "l7", h = "host.example";
};

struct page_spec {
    uint32_t port = 1;
    uint32_t next = 0xffffffff;
    bool changed_only = false;
    uint64_t tx_speed = 1 << 20, rx_speed = 2 << 20;
    std::vector<record> records;
};

template <typename T>
void put(std::vector<uint8_t>& b, std::size_t at, T v)
{
    std::memcpy(b.data() + at, &v, sizeof v);
}

void put_text(std::vector<uint8_t>& b, const void* data, uint32_t bytes)
{
    const std::size_t at = b.size();
    b.resize(at + 4 + ((bytes + 3) & ~3u));
    put(b, at, bytes);
    std::memcpy(b.data() + at + 4, data, bytes);
}

// A page as the driver writes it; the interval is 2^20 so that the rates
// are the interval volumes.
std::vector<uint8_t> make_page(const page_spec& s)
{
    std::vector<uint8_t> b(64 + 112 * s.records.size());
    const uint64_t clock = 1'000'000;
    put<uint32_t>(b, 0, web::reply_tag);
    put<uint32_t>(b, 4, 1);
    put<uint32_t>(b, 8, s.port);
    put<uint32_t>(b, 12, s.next);
    put<uint32_t>(b, 16, 1 << 20);
    put<uint32_t>(b, 20, uint32_t(s.records.size()));
    put<uint32_t>(b, 24, uint32_t(2 * s.records.size()));
    put<uint32_t>(b, 28, uint32_t(3 * s.records.size()));
    put<uint64_t>(b, 32, clock);
    put<uint64_t>(b, 40, s.tx_speed);
    put<uint64_t>(b, 48, s.rx_speed);
    put<uint64_t>(b, 56, s.changed_only ? 1 : 0);
    for (std::size_t i = 0; i < s.records.size(); ++i) {
        const record& r = s.records[i];
        const std::size_t at = 64 + 112 * i;
        b[at + 10] = 0xff;
        b[at + 11] = 0xff;
        std::memcpy(b.data() + at + 12, r.remote_v4, 4);
        b[at + 16 + 10] = 0xff;
        b[at + 16 + 11] = 0xff;
        const uint8_t local[4] = {192, 168, 1, 5};
        std::memcpy(b.data() + at + 28, local, 4);
        put(b, at + 32, r.remote_port);
        put(b, at + 34, r.local_port);
        b[at + 36] = uint8_t(r.class_id | (r.tcp ? 0x80 : 0));
        b[at + 37] = r.closed ? 1 : 0;
        put(b, at + 40, r.key);
        put(b, at + 48, r.sent);
        put(b, at + 56, r.received);
        put(b, at + 64, r.sent_interval);
        put(b, at + 72, r.received_interval);
        put(b, at + 80, clock - r.age_ms);
        put(b, at + 88, r.rtt);
        put<uint32_t>(b, at + 92, uint32_t(3 * i));
        put<uint32_t>(b, at + 96, uint32_t(2 * i));
        put<uint32_t>(b, at + 100, uint32_t(3 * i + 1));
        put<uint32_t>(b, at + 104, uint32_t(3 * i + 2));
        put<uint32_t>(b, at + 108, uint32_t(2 * i + 1));
    }
    for (const record& r : s.records) {
        put_text(b, r.l7d.data(), uint32_t(r.l7d.size()));
        put_text(b, r.h.data(), uint32_t(r.h.size()));
    }
    for (const record& r : s.records) {
        put_text(b, r.program.data(), uint32_t(r.program.size() * 2));
        put_text(b, r.c.data(), uint32_t(r.c.size() * 2));
        put_text(b, r.sc.data(), uint32_t(r.sc.size() * 2));
    }
    return b;
}

class connection_history : public web_fixture {
protected:
    void SetUp() override
    {
        web::bin_cons_clear();
        auto& drv = driver();
        drv.on_binary = [this](std::span<const uint8_t> request, uint32_t) {
            uint32_t cursor = 0;
            std::memcpy(&cursor, request.data() + 8, 4);
            flags_seen.push_back(request[16]);
            drvcall_test::answer a;
            std::lock_guard<std::mutex> g(m);
            const std::size_t index = cursor == 0xffffffff ? 0 : cursor;
            if (index < round.size()) a.output = make_page(round[index]);
            return a;
        };
        start_server();
    }
    void TearDown() override
    {
        web_fixture::TearDown();
        web::bin_cons_clear();
    }
    // The next sampling round answers these pages (page i's cursor is i + 1).
    void sample(std::vector<page_spec> pages)
    {
        for (std::size_t i = 0; i < pages.size(); ++i) pages[i].next = i + 1 < pages.size() ? uint32_t(i + 1) : 0xffffffff;
        {
            std::lock_guard<std::mutex> g(m);
            round = std::move(pages);
        }
        web::bin_cons_sample_job();
    }
    std::string json(int from, int to, int mode)
    {
        std::string out;
        web::current_connections_default(out, from, to, mode);
        return out;
    }

    std::mutex m;
    std::vector<page_spec> round;
    std::vector<uint8_t> flags_seen;
};

}  // namespace

TEST_F(connection_history, every_sixtieth_sample_is_a_complete_table_also_after_trimming)
{
    for (int i = 0; i < 61; ++i) sample({page_spec{}});
    ASSERT_EQ(flags_seen.size(), 61u);
    EXPECT_EQ(flags_seen[0], 0);
    EXPECT_EQ(flags_seen[1], 1);
    EXPECT_EQ(flags_seen[59], 1);
    EXPECT_EQ(flags_seen[60], 0);
    while (web::bin_cons_sample_count() < 1860) sample({page_spec{}});
    flags_seen.clear();
    sample({page_spec{}});
    EXPECT_EQ(web::bin_cons_sample_count(), 1801u);
    EXPECT_EQ(flags_seen, (std::vector<uint8_t>{0}));
    EXPECT_TRUE(web::bin_cons_sample_complete(0));
    EXPECT_TRUE(web::bin_cons_sample_complete(1800));
}

TEST_F(connection_history, one_connection_as_json)
{
    record r;
    r.program = u"a\"b.exe";
    const int64_t before = cl::unix_time_now();
    sample({page_spec{1, 0, false, 1 << 20, 2 << 20, {r}}});
    const int64_t after = cl::unix_time_now();
    const reply got = get("/util?f=current_connections&mode=0");
    EXPECT_EQ(got.header("Content-Type"), "text/javascript");
    const std::string& body = got.body;
    const std::size_t stm_at = body.find("\"stm\":");
    ASSERT_NE(stm_at, std::string::npos) << body;
    const int64_t stm = std::stoll(body.substr(stm_at + 6));
    EXPECT_GE(stm, before - 5);
    EXPECT_LE(stm, after - 5);
    const std::string expected =
        "[{\"rip\":\"10.0.0.2\",\"lip\":\"192.168.1.5\",\"rp\":443,\"lp\":50000,\"pr\":\"SSL_C\",\"tcp\":true,"
        "\"key\":1,\"rx\":2000,\"tx\":1000,\"rx_cps\":200,\"tx_cps\":100,\"rx_kez\":0,\"tx_kez\":0,\"stm\":" +
        std::to_string(stm) +
        ",\"rtt\":25,\"pg\":\"a\\\"b.exe\",\"l7d\":\"l7\",\"c\":\"cls\",\"sc\":\"base\",\"h\":\"host.example\","
        "\"n\":1,\"mrx\":2097152,\"mtx\":1048576,\"p\":1,\"rxh\":[0],\"txh\":[0]}]";
    EXPECT_EQ(body, expected);
    // The default window is the newest sample, grouped by class and program.
    EXPECT_NE(get("/util?f=current_connections").body.find("\"n\":1"), std::string::npos);
    // Mode present but empty is mode 0, not the default.
    EXPECT_EQ(get("/util?f=current_connections&mode=").body, expected);
}

TEST_F(connection_history, histories_are_padded_and_closed_connections_stay_in_the_window)
{
    record a, b;
    a.key = 1;
    a.received_interval = 1 << 20;   // 50 % of the receive line
    b.key = 2;
    b.received_interval = 2 << 20;   // 100 %
    page_spec p;
    p.records = {a};
    sample({p});                       // complete: a alone
    p.changed_only = true;
    p.records = {a, b};
    sample({p});                       // b appears
    record b_closed = b;
    b_closed.closed = true;
    p.records = {b_closed};
    sample({p});                       // b closes
    const std::string all = json(3, 0, 0);
    EXPECT_NE(all.find("\"key\":1,\"rx\":2000,\"tx\":1000,\"rx_cps\":1048576"), std::string::npos) << all;
    EXPECT_NE(all.find("\"rxh\":[50,50,50]"), std::string::npos) << all;
    // b: -1 before it was seen, 100 while open, -1 from its close; rates 0.
    EXPECT_NE(all.find("\"key\":2,\"rx\":2000,\"tx\":1000,\"rx_cps\":0,\"tx_cps\":0,\"rx_kez\":0,\"tx_kez\":0"),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("\"rxh\":[-1,100,-1]"), std::string::npos) << all;
    // Closed inside the window of the newest sample alone, b is there.
    EXPECT_NE(json(1, 0, 0).find("\"key\":2"), std::string::npos);
    // One more sample: b, closed before the window, is absent.
    p.records = {a};
    sample({p});
    const std::string newest = json(1, 0, 0);
    EXPECT_EQ(newest.find("\"key\":2"), std::string::npos) << newest;
    EXPECT_NE(newest.find("\"rxh\":[50]"), std::string::npos) << newest;
    // A window wider than the history is padded with -1.
    EXPECT_NE(json(6, 0, 0).find("\"rxh\":[-1,-1,50,50,50,50]"), std::string::npos);
    // from <= to: no history values and no padding.
    EXPECT_NE(json(1, 1, 0).find("\"rxh\":[]"), std::string::npos);
}

TEST_F(connection_history, groups_by_protocol_class_and_program)
{
    record t1, t2, u;
    t1.key = 1;
    t1.class_id = 4;
    t2.key = 2;
    t2.class_id = 4;
    t2.rtt = 35000;
    u.key = 3;
    u.class_id = 4;
    u.tcp = false;
    sample({page_spec{1, 0, false, 1 << 20, 2 << 20, {t1, t2, u}}});
    const std::string by_class = json(1, 0, 2);
    const std::size_t udp = by_class.find("\"tcp\":false"), tcp = by_class.find("\"tcp\":true");
    ASSERT_NE(udp, std::string::npos) << by_class;
    ASSERT_NE(tcp, std::string::npos) << by_class;
    EXPECT_LT(udp, tcp);
    EXPECT_NE(by_class.find("\"rx\":4000,\"tx\":2000,\"rx_cps\":400,\"tx_cps\":200"), std::string::npos) << by_class;
    EXPECT_NE(by_class.find("\"rtt\":30,"), std::string::npos) << by_class;
    EXPECT_NE(by_class.find("\"n\":2"), std::string::npos);
    EXPECT_NE(by_class.find("\"n\":1"), std::string::npos);
    // Mode 9: one group for TCP, one for UDP.
    const std::string by_kind = json(1, 0, 9);
    EXPECT_EQ(std::count(by_kind.begin(), by_kind.end(), '{'), 2);
}

TEST_F(connection_history, filters_by_key_program_and_class_name)
{
    record a, b;
    a.key = 1;
    a.class_id = 2;
    a.program = u"one.exe";
    b.key = 2;
    b.class_id = 3;
    b.program = u"two.exe";
    sample({page_spec{1, 0, false, 1 << 20, 2 << 20, {a, b}}});
    struct row { std::string query; std::vector<int> keys; };
    const row rows[] = {
        {"con_id=2", {2}},
        {"prog=one.exe", {1}},
        {"prot=http_c", {1}},
        {"prot=NoSuchClass", {1, 2}},
        {"prot=HTTP_S&prog=one.exe", {}},
    };
    for (const row& r : rows) {
        const std::string body = get("/util?f=current_connections&" + r.query).body;
        std::vector<int> keys;
        for (std::size_t at = 0; (at = body.find("\"key\":", at)) != std::string::npos; at += 6)
            keys.push_back(std::stoi(body.substr(at + 6)));
        EXPECT_EQ(keys, r.keys) << r.query << " " << body;
    }
}

// The history is bounded by bytes, also against a round whose pages keep
// coming: it ends where it would pass the bound, and a page of a later
// minute makes room by dropping the oldest 60 samples.
TEST_F(connection_history, rounds_keep_to_the_byte_bound_of_the_history)
{
    page_spec big;
    big.records.assign(1300, record{});   // about 240 KiB, within the reply buffer
    const std::size_t big_bytes = make_page(big).size();
    std::vector<page_spec> endless(200, big);
    for (page_spec& p : endless) p.next = 0;
    {
        std::lock_guard<std::mutex> g(m);
        round = endless;   // every page names a next one
    }
    web::bin_cons_sample_job();
    EXPECT_EQ(web::bin_cons_sample_count(), 1u);
    EXPECT_LE(web::bin_cons_history_bytes(), web::max_history_bytes);
    EXPECT_GT(web::bin_cons_history_bytes(), web::max_history_bytes - big_bytes);
    EXPECT_LT(flags_seen.size(), endless.size());
    // The rest of the minute finds little or no room; the first round of
    // the next minute drops the full one.
    while (web::bin_cons_sample_count() < 60) sample({page_spec{}});
    sample({big});
    EXPECT_EQ(web::bin_cons_sample_count(), 1u);
    EXPECT_TRUE(web::bin_cons_sample_complete(0));
    EXPECT_EQ(web::bin_cons_history_bytes(), big_bytes);
}

TEST_F(connection_history, pages_that_do_not_decode)
{
    web::connection_map map;
    std::vector<uint8_t> page = make_page(page_spec{1, 0, false, 1, 1, {record{}}});
    EXPECT_EQ(web::decode_connection_snapshot(map, std::span(page).first(63), false, nullptr), -1);
    EXPECT_EQ(web::decode_connection_snapshot(map, std::span(page).first(100), false, nullptr), -1);
    std::vector<uint8_t> bad = page;
    bad[4] = 2;
    EXPECT_EQ(web::decode_connection_snapshot(map, bad, false, nullptr), -2);
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(web::decode_connection_snapshot(map, page, false, nullptr), int64_t(page.size()));
    EXPECT_EQ(map.size(), 1u);
    // After the stop, requests find no history.
    web::bin_cons_stop();
    EXPECT_EQ(json(1, 0, 0), "[]");
}

namespace {

// The process's resident bytes once the allocators have given back what
// they hold free (the sanitizer's quarantine of freed blocks included), so
// that the figure is what the process keeps in use.
std::size_t resident_bytes()
{
#ifdef KV_TEST_ASAN
    __sanitizer_purge_allocator();
#else
    malloc_trim(0);
#endif
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return std::size_t(resident) * std::size_t(sysconf(_SC_PAGESIZE));
}

// The service's sampler on its timer under the fake clock, as it runs for
// hours: every round the driver answers one page of 150 open connections,
// all of them changed (about 28 KiB, a tenth of the reply buffer).
class connection_history_run : public web_fixture {
protected:
    void SetUp() override
    {
        web::bin_cons_clear();
        cl::timer_threads_start(nullptr, nullptr);
        page_spec p;
        for (uint64_t i = 0; i < 150; ++i) {
            record r;
            r.key = i + 1;
            r.remote_port = uint16_t(1000 + i);
            r.program = u"program" + std::u16string(1, char16_t(u'a' + i % 26)) + u".exe";
            p.records.push_back(r);
        }
        complete = make_page(p);
        p.changed_only = true;
        changed = make_page(p);
        driver().on_binary = [this](std::span<const uint8_t> request, uint32_t) {
            drvcall_test::answer a;
            a.output = request[16] == 0 ? complete : changed;
            ++rounds;
            return a;
        };
        start_server();
    }
    void TearDown() override
    {
        web_fixture::TearDown();
        cl::timer_threads_stop();
        web::bin_cons_clear();
    }
    // Moves the clock a second at a time until the sampler has run n more
    // rounds. A step that comes before the job was armed again finds nothing
    // due, so the clock moves on while no round comes.
    void run_rounds(uint64_t n)
    {
        const uint64_t target = rounds + n;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(600);
        while (rounds < target && std::chrono::steady_clock::now() < give_up) {
            const uint64_t before = rounds;
            clock.advance_ms(1000);
            for (int i = 0; i < 2000 && rounds == before; ++i) std::this_thread::yield();
        }
        ASSERT_GE(rounds.load(), target);
        // The round holds the history's lock until it has stored its pages.
        web::bin_cons_sample_count();
    }

    nt::fake_clock clock;
    std::vector<uint8_t> complete, changed;
    std::atomic<uint64_t> rounds{0};
};

}  // namespace

// A page was kept in a buffer of the reply's full 256 KiB: the service grew
// by that every second, to about 465 MiB at the 1860 samples of the history.
TEST_F(connection_history_run, resident_memory_stays_flat_over_an_hour_with_connections_open)
{
    const std::size_t start = resident_bytes();
    ASSERT_NO_FATAL_FAILURE(run_rounds(web::max_samples));
    const std::size_t filled = resident_bytes();
    // As long again: the history trims itself every minute.
    ASSERT_NO_FATAL_FAILURE(run_rounds(web::max_samples));
    const std::size_t end = resident_bytes();
    std::printf("resident memory: %zu KiB at the start, %zu KiB after %u rounds, %zu KiB after %u; "
                "history %zu KiB in %zu samples\n",
                start >> 10, filled >> 10, web::max_samples, end >> 10, 2 * web::max_samples,
                web::bin_cons_history_bytes() >> 10, web::bin_cons_sample_count());
    // The pages at their size, bounded by bytes: 150 changing connections
    // reach the bound before the 1860 samples.
    EXPECT_LE(web::bin_cons_history_bytes(), web::max_history_bytes);
    EXPECT_GE(web::bin_cons_history_bytes(), web::max_history_bytes / 2);
    EXPECT_LT(web::bin_cons_sample_count(), std::size_t(web::max_samples));
    // What the service keeps for it: the history, with what the allocator
    // adds to each block (the sanitizer's size classes and guard zones, up
    // to about as much again), and nothing that grows with the hours.
    EXPECT_LE(end, start + 3 * web::max_history_bytes);
    EXPECT_LE(end, filled + (std::size_t(8) << 20));
    // The history still answers.
    const reply got = get("/util?f=current_connections&mode=0");
    EXPECT_NE(got.body.find("\"key\":150,"), std::string::npos) << got.status << " " << got.body.substr(0, 300);
}
