// con_table_test.cpp: the connection hash tables (chained, and flat over
// records that hold their key): lookups while they grow in steps, erasing
// while iterating, shrinking once sparse, insertions and erasures mixed at
// random, each against an ordered map; keys told apart by any one byte, the
// IPv4 form told from IPv6; and the index by address pair.
#include "driver/common/con_table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <vector>

#include "driver/common/flat_con_table.h"
#include "driver/common/paired_con_table.h"

namespace {

con_key key_of(uint32_t i, uint8_t host = 4)
{
    con_key k{};
    k.remote = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 1, 2, 3, host};
    k.local = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 168, 1, 10};
    k.remote_port = uint16_t(i);
    k.local_port = uint16_t(i >> 16);
    return k;
}

// A flat table's record: its key and a value.
struct test_record {
    ip16 remote{};
    ip16 local{};
    uint16_t remote_port = 0;
    uint16_t local_port = 0;
    uint32_t value = 0;
};

// One table under test, storing a value per key: the chained table holds
// the value, the flat table a record of its arena that carries key and
// value (the table frees none; they go with its arena).
template <class Table>
struct table_of_values;

template <>
struct table_of_values<hash_table<con_key, uint32_t>> {
    hash_table<con_key, uint32_t> t;
    auto try_emplace(const con_key& k, uint32_t v) { return t.try_emplace(k, v); }
    static uint32_t value(uint32_t v) { return v; }
};

template <>
struct table_of_values<flat_con_table<test_record>> {
    flat_con_table<test_record> t;
    auto try_emplace(const con_key& k, uint32_t v)
    {
        test_record* made = t.make_record();
        *made = test_record{k.remote, k.local, k.remote_port, k.local_port, v};
        auto r = t.try_emplace(k, made);
        if (!r.second)
            flat_con_table<test_record>::delete_record(made);
        return r;
    }

    static uint32_t value(const test_record* r) { return r->value; }
};

template <class T>
class any_con_table : public testing::Test {
protected:
    table_of_values<T> tv;
    T& t = tv.t;
    template <class V>
    static uint32_t value(const V& v)
    {
        return table_of_values<T>::value(v);
    }
};
using tables = testing::Types<hash_table<con_key, uint32_t>, flat_con_table<test_record>>;
TYPED_TEST_SUITE(any_con_table, tables);

TYPED_TEST(any_con_table, every_entry_is_found_and_listed_once_while_the_table_grows)
{
    auto& t = this->t;
    std::map<con_key, uint32_t> model;
    for (uint32_t i = 0; i < 5000; ++i) {
        auto [it, inserted] = this->tv.try_emplace(key_of(i * 7919), i);
        ASSERT_TRUE(inserted);
        EXPECT_EQ(this->value(it->second), i);
        EXPECT_EQ(it->first, key_of(i * 7919));
        model[key_of(i * 7919)] = i;
        // Growth moves entries over a few at a time: everything stays found.
        if (i % 97 == 0)
            for (const auto& [k, v] : model)
                ASSERT_EQ(this->value(t.find(k)->second), v) << i;
    }
    EXPECT_FALSE(this->tv.try_emplace(key_of(0), 99).second);
    EXPECT_EQ(this->value(t.find(key_of(0))->second), 0u);
    EXPECT_EQ(t.size(), model.size());
    std::map<con_key, uint32_t> listed;
    for (const auto& [k, v] : t)
        EXPECT_TRUE(listed.emplace(k, this->value(v)).second);
    EXPECT_EQ(listed, model);
    EXPECT_EQ(t.find(key_of(1)), t.end());
}

TYPED_TEST(any_con_table, erasing_while_iterating_visits_every_entry_once_and_the_sparse_table_shrinks)
{
    auto& t = this->t;
    for (uint32_t i = 0; i < 3000; ++i)
        this->tv.try_emplace(key_of(i), i);
    const size_t full = t.bucket_count();
    std::set<uint32_t> seen;
    for (auto it = t.begin(); it != t.end();) {
        const uint32_t v = this->value(it->second);
        EXPECT_TRUE(seen.insert(v).second);
        EXPECT_EQ(it->first, key_of(v));
        it = v % 10 ? t.erase(it) : std::next(it);
    }
    EXPECT_EQ(seen.size(), 3000u);
    EXPECT_EQ(t.size(), 300u);
    t.shrink_if_sparse();
    EXPECT_LT(t.bucket_count(), full);
    for (uint32_t i = 0; i < 3000; ++i)
        EXPECT_EQ(t.find(key_of(i)) != t.end(), i % 10 == 0) << i;
    EXPECT_EQ(t.erase(key_of(10)), 1u);
    EXPECT_EQ(t.erase(key_of(10)), 0u);
    t.clear();
    EXPECT_TRUE(t.empty());
    EXPECT_EQ(t.begin(), t.end());
}

// Flows come and go: erased entries leave room that later ones reuse, and
// every lookup (during growth too) answers as a map would.
TYPED_TEST(any_con_table, mixed_insertions_and_erasures_answer_as_a_map)
{
    auto& t = this->t;
    std::map<con_key, uint32_t> model;
    std::mt19937 random(11);
    for (uint32_t step = 0; step < 60000; ++step) {
        const con_key k = key_of(random() % 4000);
        if (random() % 3 == 0) {
            EXPECT_EQ(t.erase(k), model.erase(k)) << step;
        } else {
            const bool fresh = model.try_emplace(k, step).second;
            EXPECT_EQ(this->tv.try_emplace(k, step).second, fresh) << step;
        }
        if (step % 5000 == 0)
            t.shrink_if_sparse();
        auto it = t.find(k);
        auto m = model.find(k);
        ASSERT_EQ(it == t.end(), m == model.end()) << step;
        if (m != model.end())
            EXPECT_EQ(this->value(it->second), m->second) << step;
    }
    EXPECT_EQ(t.size(), model.size());
    size_t listed = 0;
    for (const auto& [k, v] : t) {
        EXPECT_EQ(model.at(k), this->value(v));
        ++listed;
    }
    EXPECT_EQ(listed, model.size());
}

TEST(con_key, only_the_marked_ipv4_form_counts_as_ipv4)
{
    const struct {
        ip16 a;
        bool v4;
    } cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 168, 1, 10}, true},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0}, true},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 192, 168, 1, 10}, false},         // without the marker
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFE, 192, 168, 1, 10}, false},   // half of it
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0xFF, 192, 168, 1, 10}, false},   // a bit before it
        {{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0xFF, 0xFF, 192, 168, 1, 10}, false},   // in the first word
        {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 1, 2, 3, 4}, false},
        {{0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x50, 0x56, 0xFF, 0xFE, 1, 2, 3}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_v4_mapped(c.a), c.v4) << int(c.a[9]) << " " << int(c.a[11]);
    EXPECT_TRUE(is_all_zero(ip16{}));
    EXPECT_FALSE(is_all_zero(ip16{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_FALSE(is_all_zero(ip16{0, 0, 0, 0, 0, 0, 0, 1}));
}

// The table compares keys word by word: keys that differ in any one byte of
// an address (the IPv4 marker among them), or only in which side holds an
// address or a port, are other connections.
TEST(con_key, keys_that_differ_in_one_part_are_other_entries)
{
    const con_key base = key_of(0x10050);
    std::vector<con_key> keys{base};
    for (size_t b = 0; b < 16; ++b) {
        con_key k = base;
        k.remote[b] ^= 0x01;
        keys.push_back(k);
        k = base;
        k.local[b] ^= 0x80;
        keys.push_back(k);
    }
    con_key swapped = base;
    std::swap(swapped.remote, swapped.local);
    keys.push_back(swapped);
    swapped = base;
    std::swap(swapped.remote_port, swapped.local_port);
    keys.push_back(swapped);
    con_key v6 = base;
    v6.local = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 168, 1, 10};
    keys.push_back(v6);

    table_of_values<flat_con_table<test_record>> tv;
    for (uint32_t i = 0; i < keys.size(); ++i)
        ASSERT_TRUE(tv.try_emplace(keys[i], i).second) << i;
    for (uint32_t i = 0; i < keys.size(); ++i) {
        auto it = tv.t.find(keys[i]);
        ASSERT_NE(it, tv.t.end()) << i;
        EXPECT_EQ(it->second->value, i);
        EXPECT_EQ(tv.t.record(keys[i]), it->second);
    }
    con_key absent = base;
    absent.remote_port ^= 0x100;
    EXPECT_EQ(tv.t.find(absent), tv.t.end());
    EXPECT_EQ(tv.t.record(absent), nullptr);
}

TEST(con_table, connections_are_found_by_their_address_pair)
{
    paired_con_table<test_record> t;
    for (uint32_t i = 0; i < 50; ++i) {
        const con_key k = key_of(i, uint8_t(4 + i % 3));
        test_record* r = t.make_record();
        *r = test_record{k.remote, k.local, k.remote_port, k.local_port, i};
        EXPECT_TRUE(t.emplace(k, r).second);
    }
    // A key that is there keeps its record; the new one stays the caller's.
    const con_key k0 = key_of(0, 4);
    test_record* again = t.make_record();
    *again = test_record{k0.remote, k0.local, k0.remote_port, k0.local_port, 99};
    EXPECT_FALSE(t.emplace(k0, again).second);
    t.delete_record(again);
    auto count_of = [&](uint8_t host) {
        int n = 0;
        t.any_of_pair(con_pair{key_of(0, host).remote, key_of(0, host).local}, [&](const auto&) {
            ++n;
            return false;
        });
        return n;
    };
    EXPECT_EQ(count_of(4), 17);
    EXPECT_EQ(count_of(5), 17);
    EXPECT_EQ(count_of(9), 0);
    for (auto it = t.begin(); it != t.end();)
        it = it->first.remote[15] == 4 ? t.erase(it) : std::next(it);
    EXPECT_EQ(count_of(4), 0);
    EXPECT_EQ(count_of(6), 16);
    EXPECT_TRUE(t.any_of_pair(con_pair{key_of(0, 6).remote, key_of(0, 6).local},
                              [](const auto& e) { return e.second->value == 2 && e.first == key_of(2, 6); }));
    EXPECT_EQ(t.erase(key_of(2, 6)), 1u);
    EXPECT_FALSE(t.any_of_pair(con_pair{key_of(0, 6).remote, key_of(0, 6).local},
                               [](const auto& e) { return e.second->value == 2; }));
    // What is left is freed with the table (the leak check sees it).
}

}  // namespace
