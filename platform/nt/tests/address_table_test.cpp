// address_table_test.cpp: the open-addressing table of live block addresses
// against a standard map, through growth and removals in runs of colliding
// entries.
#include "platform/nt/address_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <vector>

namespace {

TEST(address_table, agrees_with_a_map_through_growth_and_removals)
{
    nt::address_table table;
    std::map<uintptr_t, uint64_t> expect;
    uint64_t r = 88172645463325252ull;
    auto next = [&r] {
        r ^= r << 13;
        r ^= r >> 7;
        r ^= r << 17;
        return r;
    };
    // Addresses from a small range, 16 bytes apart, so that runs collide and
    // removals move entries back.
    for (int step = 0; step < 200000; ++step) {
        const uintptr_t key = 0x10000 + (next() % 5000) * 16;
        if (next() % 3 != 0) {
            ASSERT_TRUE(table.insert(key, step));
            expect[key] = uint64_t(step);
        } else {
            EXPECT_EQ(table.erase(key), expect.erase(key) == 1) << step;
        }
        if (step % 997 == 0) {
            for (const auto& [k, v] : expect) {
                const uint64_t* found = table.find(k);
                ASSERT_NE(found, nullptr) << step << " " << k;
                EXPECT_EQ(*found, v);
            }
        }
    }
    EXPECT_EQ(table.size(), expect.size());
    for (uintptr_t k = 0x10000; k < 0x10000 + 5000 * 16; k += 16)
        EXPECT_EQ(table.find(k) != nullptr, expect.count(k) == 1) << k;
    EXPECT_EQ(table.find(0), nullptr);
    EXPECT_FALSE(table.erase(0x8));
}

}  // namespace
