// memory_test.cpp: shareable blocks, descriptors of ranges inside them, the
// view a request hands over (the same memory, alive after the driver frees
// its block), faults, and the caller's bytes that a request carries.
#include "platform/shared/memory.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/shared/protocol.h"

namespace {

// Maps a handed view as the user side does; the caller unmaps it.
uint8_t* map_view(int fd, size_t& size)
{
    struct stat st{};
    EXPECT_EQ(fstat(fd, &st), 0);
    size = size_t(st.st_size);
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    EXPECT_NE(p, MAP_FAILED);
    return static_cast<uint8_t*>(p);
}

TEST(shareable_memory, blocks_are_zeroed_and_counted)
{
    const auto before = shared::query_shareable_usage();
    auto* p = static_cast<uint8_t*>(shared::allocate_shareable(2328));
    ASSERT_NE(p, nullptr);
    for (size_t i = 0; i < 2328; ++i)
        ASSERT_EQ(p[i], 0) << i;
    EXPECT_EQ(shared::query_shareable_usage().blocks, before.blocks + 1);
    shared::free_shareable(p);
    EXPECT_EQ(shared::query_shareable_usage().blocks, before.blocks);
    EXPECT_EQ(shared::query_shareable_usage().bytes, before.bytes);
    int not_a_block = 0;
    shared::free_shareable(&not_a_block);   // no block of ours: ignored
    EXPECT_EQ(shared::allocate_shareable(0), nullptr);
}

TEST(shareable_memory, descriptors_only_inside_one_block)
{
    auto* p = static_cast<uint8_t*>(shared::allocate_shareable(100));   // one page
    ASSERT_NE(p, nullptr);
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    int stack_value = 0;
    struct row {
        const void* address;
        uint32_t length;
        bool ok;
    } rows[] = {
        {p, 100, true},
        {p + 8, uint32_t(page - 8), true},
        {p + 8, uint32_t(page - 7), false},   // past the end of the block
        {p + page, 1, false},
        {p, 0, false},
        {&stack_value, 4, false},             // not shareable memory
        {nullptr, 4, false},
    };
    for (const row& r : rows) {
        shared::mdl* m = shared::allocate_mdl(r.address, r.length);
        EXPECT_EQ(m != nullptr, r.ok) << r.address << " " << r.length;
        shared::free_mdl(m);
    }
    shared::free_shareable(p);
}

TEST(shareable_memory, a_handed_view_is_the_same_memory_and_outlives_the_block)
{
    auto* p = static_cast<uint8_t*>(shared::allocate_shareable(64));
    ASSERT_NE(p, nullptr);
    shared::mdl* m = shared::allocate_mdl(p + 16, 32);
    ASSERT_NE(m, nullptr);
    nt::irp request;
    uint64_t user_address = 99;
    ASSERT_EQ(shared::map_to_requester(m, &request, &user_address), nt::status::success);
    EXPECT_EQ(user_address, 16u);   // the user side adds its view's address
    ASSERT_EQ(request.descriptors.size(), 1u);
    EXPECT_EQ(request.descriptors[0].tag, shared::tag_memory_view);

    size_t size = 0;
    uint8_t* view = map_view(request.descriptors[0].fd, size);
    p[16] = 0x5a;
    EXPECT_EQ(view[user_address], 0x5a);
    view[17] = 0xa5;
    EXPECT_EQ(p[17], 0xa5);

    shared::free_mdl(m);
    shared::free_shareable(p);
    view[18] = 1;   // the user's view keeps its memory
    EXPECT_EQ(view[17], 0xa5);
    munmap(view, size);
    close(request.descriptors[0].fd);
}

// The user side holds the memfd read-write: a view it is handed can neither
// shrink (the driver's next write past the new end would be a SIGBUS in the
// kernel) nor grow, nor take further seals, and the driver's memory goes on.
TEST(shareable_memory, a_handed_view_cannot_be_resized_or_resealed)
{
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    auto* p = static_cast<uint8_t*>(shared::allocate_shareable(3 * page));
    ASSERT_NE(p, nullptr);
    shared::mdl* m = shared::allocate_mdl(p, uint32_t(3 * page));
    ASSERT_NE(m, nullptr);
    nt::irp request;
    uint64_t user_address = 0;
    ASSERT_EQ(shared::map_to_requester(m, &request, &user_address), nt::status::success);
    ASSERT_EQ(request.descriptors.size(), 1u);
    const int fd = request.descriptors[0].fd;

    struct row {
        const char* what;
        int result;
    };
    const row rows[] = {
        {"shrink to nothing", ftruncate(fd, 0)},
        {"shrink by a page", ftruncate(fd, off_t(2 * page))},
        {"grow by a page", ftruncate(fd, off_t(4 * page))},
        {"seal against writes", fcntl(fd, F_ADD_SEALS, F_SEAL_FUTURE_WRITE)},
    };
    for (const row& r : rows) {
        EXPECT_EQ(r.result, -1) << r.what;
    }
    struct stat st{};
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(size_t(st.st_size), 3 * page);
    p[3 * page - 1] = 0x77;   // the last page of the block is still there
    size_t size = 0;
    uint8_t* view = map_view(fd, size);
    EXPECT_EQ(view[3 * page - 1], 0x77);
    munmap(view, size);

    close(fd);
    shared::free_mdl(m);
    shared::free_shareable(p);
}

TEST(shareable_memory, faults_fail_allocation_and_mapping)
{
    struct faults final : shared::memory_faults {
        bool allocation = false, mapping = false;
        bool fail_allocation(size_t) override { return allocation; }
        bool fail_mapping(uint32_t) override { return mapping; }
    } f;
    shared::memory_faults* old = shared::set_memory_faults(&f);
    f.allocation = true;
    EXPECT_EQ(shared::allocate_shareable(10), nullptr);
    f.allocation = false;
    void* p = shared::allocate_shareable(10);
    ASSERT_NE(p, nullptr);
    shared::mdl* m = shared::allocate_mdl(p, 10);
    f.mapping = true;
    nt::irp request;
    uint64_t a = 0;
    EXPECT_EQ(shared::map_to_requester(m, &request, &a), nt::status::insufficient_resources);
    EXPECT_TRUE(request.descriptors.empty());
    shared::set_memory_faults(old);
    shared::free_mdl(m);
    shared::free_shareable(p);
}

TEST(caller_memory, only_bytes_the_request_carries)
{
    // A 4-byte block, then 16 bytes that lay at 0x1000 in the caller.
    nt::irp r;
    r.system_buffer.resize(4 + sizeof(shared::caller_bytes_header) + 16);
    shared::caller_bytes_header h{0x1000, 16, 0};
    std::memcpy(r.system_buffer.data() + 4, &h, sizeof h);
    for (int i = 0; i < 16; ++i)
        r.system_buffer[4 + sizeof h + i] = uint8_t(i + 1);
    r.input_length = uint32_t(r.system_buffer.size());

    uint8_t out[16] = {};
    EXPECT_FALSE(shared::copy_from_caller(0x1000, 2, out));   // no request on this thread
    shared::caller_memory_scope scope(&r, 4);
    struct row {
        uint64_t address;
        uint32_t length;
        bool ok;
        uint8_t first;
    } rows[] = {
        {0x1000, 16, true, 1}, {0x1004, 2, true, 5}, {0x1010, 0, true, 0}, {0x1000, 17, false, 0},
        {0x0fff, 2, false, 0}, {0x100f, 2, false, 0}, {~uint64_t(0), 2, false, 0},
    };
    for (const row& x : rows) {
        out[0] = 0;
        EXPECT_EQ(shared::copy_from_caller(x.address, x.length, out), x.ok) << x.address << " " << x.length;
        if (x.ok && x.length) {
            EXPECT_EQ(out[0], x.first);
        }
    }
    r.input_length = 4 + sizeof h + 8;   // the request is shorter than its header says
    EXPECT_TRUE(shared::copy_from_caller(0x1000, 8, out));
    EXPECT_FALSE(shared::copy_from_caller(0x1000, 9, out));
}

}  // namespace
