// system_buffer_test.cpp: a request's system buffer: a large one takes
// memory only for the pages written into it and gives them back when it
// goes; contents survive growth, whichever kind of block holds them.
#include "platform/nt/system_buffer.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace {

const size_t page = size_t(sysconf(_SC_PAGESIZE));

// Pages of [p, p + n) in memory now; -1 when the range is not mapped.
long resident_pages(const uint8_t* p, size_t n)
{
    const uintptr_t start = reinterpret_cast<uintptr_t>(p) / page * page;
    const size_t length = reinterpret_cast<uintptr_t>(p) + n - start;
    std::vector<unsigned char> in((length + page - 1) / page);
    if (mincore(reinterpret_cast<void*>(start), length, in.data()) != 0)
        return errno == ENOMEM ? -1 : -2;
    long count = 0;
    for (unsigned char c : in)
        count += c & 1;
    return count;
}

}  // namespace

TEST(system_buffer, a_large_block_takes_memory_for_the_pages_written_and_gives_it_back)
{
    const uint8_t* at = nullptr;
    {
        nt::system_buffer_bytes b;
        b.resize(16u << 20);   // the largest output room a caller may declare
        at = b.data();
        EXPECT_EQ(resident_pages(b.data(), b.size()), 0);
        // The driver writes a reply of three pages and a bit.
        for (size_t i = 0; i < 3 * page + 10; ++i)
            b[i] = uint8_t(i);
        EXPECT_EQ(resident_pages(b.data(), b.size()), 4);
    }
    EXPECT_EQ(resident_pages(at, 16u << 20), -1);
}

TEST(system_buffer, contents_survive_growth_across_both_kinds_of_block)
{
    struct row {
        size_t first, grown;
    };
    const row rows[] = {{100, 4000},
                        {100, nt::system_buffer_bytes::large_block},
                        {nt::system_buffer_bytes::large_block, 3 * nt::system_buffer_bytes::large_block},
                        {nt::system_buffer_bytes::large_block + 1, 64}};
    for (const row& r : rows) {
        nt::system_buffer_bytes b;
        b.resize(r.first);
        for (size_t i = 0; i < r.first; ++i)
            b[i] = uint8_t(i * 7);
        b.resize(r.grown);
        ASSERT_EQ(b.size(), r.grown);
        for (size_t i = 0; i < std::min(r.first, r.grown); ++i)
            ASSERT_EQ(b[i], uint8_t(i * 7)) << r.first << " to " << r.grown << " at " << i;
        // A copy and a move keep them too.
        nt::system_buffer_bytes copy = b;
        nt::system_buffer_bytes moved = std::move(copy);
        ASSERT_EQ(moved.size(), r.grown);
        EXPECT_TRUE(std::equal(moved.begin(), moved.end(), b.begin())) << r.first << " to " << r.grown;
    }
}
