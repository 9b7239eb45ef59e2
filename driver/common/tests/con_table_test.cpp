// con_table_test.cpp: the connection hash tables (chained and flat): lookups
// while they grow in steps, erasing while iterating, shrinking once sparse,
// insertions and erasures mixed at random; and the index by address pair.
#include "driver/common/con_table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "driver/common/flat_con_table.h"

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

template <class T>
class any_con_table : public testing::Test {};
using tables = testing::Types<hash_table<con_key, uint32_t>, flat_con_table<uint32_t>>;
TYPED_TEST_SUITE(any_con_table, tables);

TYPED_TEST(any_con_table, every_entry_is_found_and_listed_once_while_the_table_grows)
{
    TypeParam t;
    std::map<con_key, uint32_t> model;
    for (uint32_t i = 0; i < 5000; ++i) {
        auto [it, inserted] = t.try_emplace(key_of(i * 7919), i);
        ASSERT_TRUE(inserted);
        EXPECT_EQ(it->second, i);
        model[key_of(i * 7919)] = i;
        // Growth moves buckets over a few at a time: everything stays found.
        if (i % 97 == 0)
            for (const auto& [k, v] : model)
                ASSERT_EQ(t.find(k)->second, v) << i;
    }
    EXPECT_FALSE(t.try_emplace(key_of(0), 99).second);
    EXPECT_EQ(t.size(), model.size());
    std::map<con_key, uint32_t> listed;
    for (const auto& [k, v] : t)
        EXPECT_TRUE(listed.emplace(k, v).second);
    EXPECT_EQ(listed, model);
    EXPECT_EQ(t.find(key_of(1)), t.end());
}

TYPED_TEST(any_con_table, erasing_while_iterating_visits_every_entry_once_and_the_sparse_table_shrinks)
{
    TypeParam t;
    for (uint32_t i = 0; i < 3000; ++i)
        t.emplace(key_of(i), i);
    const size_t full = t.bucket_count();
    std::set<uint32_t> seen;
    for (auto it = t.begin(); it != t.end();) {
        EXPECT_TRUE(seen.insert(it->second).second);
        it = it->second % 10 ? t.erase(it) : std::next(it);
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
    TypeParam t;
    std::map<con_key, uint32_t> model;
    std::mt19937 random(11);
    for (uint32_t step = 0; step < 60000; ++step) {
        const con_key k = key_of(random() % 4000);
        if (random() % 3 == 0) {
            EXPECT_EQ(t.erase(k), model.erase(k)) << step;
        } else {
            const bool fresh = model.try_emplace(k, step).second;
            EXPECT_EQ(t.try_emplace(k, step).second, fresh) << step;
        }
        if (step % 5000 == 0)
            t.shrink_if_sparse();
        auto it = t.find(k);
        auto m = model.find(k);
        ASSERT_EQ(it == t.end(), m == model.end()) << step;
        if (m != model.end())
            EXPECT_EQ(it->second, m->second) << step;
    }
    EXPECT_EQ(t.size(), model.size());
    size_t listed = 0;
    for (const auto& [k, v] : t) {
        EXPECT_EQ(model.at(k), v);
        ++listed;
    }
    EXPECT_EQ(listed, model.size());
}

TEST(con_table, connections_are_found_by_their_address_pair)
{
    paired_con_table<int> t;
    for (uint32_t i = 0; i < 50; ++i)
        t.emplace(key_of(i, uint8_t(4 + i % 3)), int(i));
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
                              [](const auto& e) { return e.second == 2; }));
}

}  // namespace
