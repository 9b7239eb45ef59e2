// pool_test.cpp: pool blocks, their accounting, and the stop that a bad
// release gets (a block released twice, one the pool never gave out, a
// wrong tag), whatever the host heap has done with the memory meanwhile.
#include "platform/nt/pool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr uint32_t tag = nt::make_tag("test");

TEST(pool, blocks_are_counted_while_they_live)
{
    const nt::pool_usage before = nt::query_pool_usage();
    void* p = nt::allocate_pool_with_tag(nt::pool_type::non_paged_nx, 100, tag);
    ASSERT_NE(p, nullptr);
    nt::pool_usage now = nt::query_pool_usage();
    EXPECT_EQ(now.blocks, before.blocks + 1);
    EXPECT_EQ(now.bytes, before.bytes + 100);
    EXPECT_EQ(now.last_tag, tag);
    EXPECT_EQ(now.last_type, nt::pool_type::non_paged_nx);
    nt::free_pool_with_tag(p, tag);
    now = nt::query_pool_usage();
    EXPECT_EQ(now.blocks, before.blocks);
    EXPECT_EQ(now.bytes, before.bytes);
}

// Releases enough other blocks that the first one has left the quarantine
// and gone back to the host heap.
void turn_the_quarantine_over()
{
    std::vector<void*> others;
    for (int i = 0; i < 600; ++i) others.push_back(nt::allocate_pool_with_tag(nt::pool_type::non_paged, 48, tag));
    for (void* p : others) nt::free_pool(p);
}

TEST(pool, bad_releases_stop_the_system)
{
    const std::string bad_caller = "STOP: 0x000000C2 \\(0x0000000000000007,";
    struct row { const char* what; void (*release)(); std::string stop; };
    const row rows[] = {
        {"second release", [] {
             void* p = nt::allocate_pool_with_tag(nt::pool_type::non_paged, 48, tag);
             nt::free_pool(p);
             nt::free_pool(p);
         }, bad_caller},
        {"second release after the quarantine", [] {
             void* p = nt::allocate_pool_with_tag(nt::pool_type::non_paged, 48, tag);
             nt::free_pool(p);
             turn_the_quarantine_over();
             nt::free_pool_with_tag(p, tag);
         }, bad_caller},
        {"host memory", [] {
             static unsigned char host[64];
             nt::free_pool(host + 16);
         }, bad_caller},
        {"wrong tag", [] {
             void* p = nt::allocate_pool_with_tag(nt::pool_type::non_paged, 48, tag);
             nt::free_pool_with_tag(p, nt::make_tag("else"));
         }, "STOP: 0x000000C2 \\(0x0000000000000048,"},
        {"null", [] { nt::free_pool(nullptr); }, "STOP: 0x000000C2 \\(0x0000000000000046,"},
    };
    for (const row& r : rows)
        EXPECT_EXIT(r.release(), testing::ExitedWithCode(3), r.stop) << r.what;
}

TEST(pool, refuses_what_it_cannot_hold)
{
    const nt::pool_usage before = nt::query_pool_usage();
    EXPECT_EQ(nt::allocate_pool_with_tag(nt::pool_type::non_paged, SIZE_MAX, tag), nullptr);
    EXPECT_EQ(nt::allocate_pool_with_tag(nt::pool_type::non_paged, SIZE_MAX - 8, tag), nullptr);
    EXPECT_EQ(nt::query_pool_usage().failed, before.failed + 2);
    EXPECT_EQ(nt::query_pool_usage().blocks, before.blocks);
}

}  // namespace
