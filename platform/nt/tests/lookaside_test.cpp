// lookaside_test.cpp: the lookaside resource hands freed blocks of a size
// out again, keeps no more than its depth, and lets other blocks pass.
#include "platform/nt/lookaside.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

TEST(lookaside_resource, freed_blocks_are_handed_out_again)
{
    nt::lookaside_resource r(4);
    void* a = r.allocate(40, 8);
    r.deallocate(a, 40, 8);
    EXPECT_EQ(r.kept(), 1u);
    EXPECT_EQ(r.allocate(40, 8), a);   // the same block, and none kept now
    EXPECT_EQ(r.kept(), 0u);
    // A block of another size in the same 16-byte class serves as well.
    r.deallocate(a, 40, 8);
    EXPECT_EQ(r.allocate(48, 8), a);
    r.deallocate(a, 48, 8);
}

TEST(lookaside_resource, keeps_no_more_than_its_depth_and_passes_the_rest)
{
    struct row {
        size_t bytes, alignment, kept_after;
    };
    const row rows[] = {{16, 8, 4},     // kept up to the depth
                        {64, 16, 4},    // the largest class
                        {65, 8, 0},     // too large: straight to the heap
                        {4096, 8, 0},   // a hash table's buckets
                        {32, 64, 0}};   // over-aligned
    for (const row& w : rows) {
        nt::lookaside_resource r(4);
        std::vector<void*> blocks;
        for (int i = 0; i < 7; ++i)
            blocks.push_back(r.allocate(w.bytes, w.alignment));
        for (void* p : blocks)
            r.deallocate(p, w.bytes, w.alignment);
        EXPECT_EQ(r.kept(), w.kept_after) << w.bytes << "/" << w.alignment;
    }
}

TEST(lookaside_resource, serves_a_set_whose_members_come_and_go)
{
    nt::lookaside_resource r;
    std::pmr::set<const void*> s{std::pmr::polymorphic_allocator<const void*>(&r)};
    int x[8];
    for (int round = 0; round < 3; ++round) {
        for (int& v : x)
            EXPECT_TRUE(s.insert(&v).second);
        EXPECT_FALSE(s.insert(&x[2]).second);
        for (int& v : x)
            EXPECT_EQ(s.erase(&v), 1u);
        EXPECT_EQ(r.kept(), 8u);   // the nodes wait for the next round
    }
}
