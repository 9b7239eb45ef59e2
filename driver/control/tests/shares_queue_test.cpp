// shares_queue_test.cpp: the ring writer at its edges (wrap of the data,
// full ring, positions past 2^32, a read position the program broke), and
// the queue's put with its backlog on an opened queue.
#include "driver/control/sh_queue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <numeric>
#include <vector>

namespace {

// A ring over a local buffer, positions as given.
struct local_ring {
    std::vector<uint8_t> data;
    uint32_t w, r;
    ring_descriptor ring;
    local_ring(uint32_t size, uint32_t write_position, uint32_t read_position)
        : data(size, 0), w(write_position), r(read_position)
    {
        ring = {data.data(), &w, &r, size - 1};
    }
};

std::vector<uint8_t> bytes(uint32_t n, uint8_t first = 1)
{
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

TEST(ring_buffer_write, a_record_wraps_around_the_end)
{
    local_ring q(65536, 65530, 65530);
    const auto rec = bytes(48);
    ASSERT_TRUE(ring_buffer_write(q.ring, rec.data(), 48));
    EXPECT_EQ(q.w, 65578u);
    EXPECT_EQ(std::memcmp(&q.data[65530], rec.data(), 6), 0);   // 6 bytes at the end
    EXPECT_EQ(std::memcmp(&q.data[0], rec.data() + 6, 42), 0);  // 42 at the start
    EXPECT_EQ(q.data[42], 0);
}

TEST(ring_buffer_write, free_space_decides)
{
    struct row {
        const char* what;
        uint32_t size, w, r, length;
        bool fits;
    } rows[] = {
        {"one byte short", 65536, 1000 + 65536 - 47, 1000, 48, false},
        {"exactly full", 65536, 1000 + 65536 - 48, 1000, 48, true},
        {"positions wrapped past 2^32", 64, 5, 0xFFFFFFF0u, 64 - 21, true},
        {"wrapped, one byte too many", 64, 5, 0xFFFFFFF0u, 64 - 20, false},
        {"longer than the ring", 64, 0, 0, 65, false},
        {"read position ahead of the writer", 64, 100, 164, 64, false},
        {"read position more than a ring behind", 64, 1000, 1000 - 65, 1, false},
        {"empty ring takes the whole of it", 64, 7, 7, 64, true},
    };
    for (const row& x : rows) {
        local_ring q(x.size, x.w, x.r);
        const auto rec = bytes(x.length);
        EXPECT_EQ(ring_buffer_write(q.ring, rec.data(), x.length), x.fits) << x.what;
        EXPECT_EQ(q.w, x.fits ? x.w + x.length : x.w) << x.what;
        EXPECT_EQ(q.r, x.r) << x.what;
    }
    ring_descriptor closed;
    EXPECT_FALSE(ring_buffer_write(closed, "x", 1));
}

// A queue of 64 bytes opened as the table opens it; the test is the program.
struct open_queue : ::testing::Test {
    sh_queue q;
    nt::irp request;
    uint64_t user = 0;
    void SetUp() override { ASSERT_EQ(q.open(64, &request, &user), nt::status::success); }
    void TearDown() override
    {
        for (auto& d : request.descriptors)
            close(d.fd);
    }
    bool put(uint32_t length, uint8_t first, bool keep)
    {
        const auto rec = bytes(length, first);
        cl::mutex_auto guard(&q.lock);
        return sh_queue_put(q, rec.data(), length, keep);
    }
    void consume(uint32_t n) { *q.ring.read_position += n; }
    uint8_t at(uint32_t stream_position) { return q.ring.data[stream_position & q.ring.mask]; }
};

TEST_F(open_queue, a_kept_record_goes_before_the_next_one)
{
    EXPECT_TRUE(put(48, 1, false));
    EXPECT_FALSE(put(48, 101, true));   // does not fit: kept
    EXPECT_EQ(q.backlog.size(), 1u);
    EXPECT_FALSE(put(8, 201, false));   // the kept one still does not fit: this one is dropped
    EXPECT_EQ(q.backlog.size(), 1u);
    consume(48);
    EXPECT_TRUE(put(8, 201, false));    // the kept record first, then this one
    EXPECT_TRUE(q.backlog.empty());
    EXPECT_EQ(*q.ring.write_position, 48u + 48 + 8);
    EXPECT_EQ(at(48), 101);
    EXPECT_EQ(at(96), 201);
}

TEST_F(open_queue, a_closed_queue_drops_everything)
{
    EXPECT_TRUE(put(48, 1, false));
    EXPECT_FALSE(put(48, 2, true));
    EXPECT_EQ(q.backlog.size(), 1u);
    sh_queue::job_list jobs;
    q.free(jobs, true);
    EXPECT_EQ(jobs.size(), 1u);
    EXPECT_FALSE(q.is_open());
    EXPECT_TRUE(q.backlog.empty());
    EXPECT_FALSE(put(8, 1, true));
    EXPECT_TRUE(q.backlog.empty());
    for (auto& job : jobs)
        job();
    sh_queue::job_list again;
    q.free(again, true);   // closing a closed queue does nothing
    EXPECT_TRUE(again.empty());
}

TEST(sh_queue, a_queue_never_opened_keeps_nothing)
{
    sh_queue q;
    const auto rec = bytes(8);
    cl::mutex_auto guard(&q.lock);
    EXPECT_FALSE(sh_queue_put(q, rec.data(), 8, true));
    EXPECT_TRUE(q.backlog.empty());
}

}  // namespace
