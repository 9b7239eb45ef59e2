// transfer_block_test.cpp: layout, span reader, reference count and release
// hook of packet blocks.
#include "common/packet/transfer_block.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Spans carry no terminating NUL, so the length has to bound the string.
std::string text(cl::mem_span s) { return std::string(reinterpret_cast<char*>(s.data), s.length); }

TEST(transfer_block, own_data_fills_span_zero_and_the_info_area_follows)
{
    // The 54 bytes of own data are rounded up to 64, while span 0 must still report the 54 that
    // were asked for.
    cl::transfer_block* b = cl::transfer_block_new(54, 1, 288, 0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->ref_count(), 1);
    EXPECT_EQ(b->spans()[0].data, b->own_data());
    EXPECT_EQ(b->spans()[0].length, 54u);
    EXPECT_EQ(b->length(), 54u);
    auto* span_table_end = reinterpret_cast<uint8_t*>(b->spans() + 1);
    // The own area starts right behind the span table, so this distance is its rounded size.
    EXPECT_EQ(static_cast<uint8_t*>(b->info()) - span_table_end, 64);
    EXPECT_EQ(b->info_size(), 288u);
    // Holds because the header is a multiple of 16 and each table entry takes 16 bytes with 64-bit
    // pointers.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b->own_data()) % 16, 0u);
    b->release();
}

TEST(transfer_block, without_own_data_no_span_is_set)
{
    cl::transfer_block* b = cl::transfer_block_new(0, 2, 288, 0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->spans()[0].data, nullptr);
    EXPECT_EQ(b->length(), 0u);
    // The reader steps over both zero-length spans and reports the end with an empty span.
    EXPECT_EQ(b->next_span(100).length, 0u);
    b->release();
}

TEST(transfer_block, next_span_never_crosses_a_span)
{
    char first[] = "0123456789", second[] = "abcdefghijklmnopqrst";
    cl::transfer_block* b = cl::transfer_block_new(0, 2, 0, 0);
    b->spans()[0] = {reinterpret_cast<uint8_t*>(first), 10};
    b->spans()[1] = {reinterpret_cast<uint8_t*>(second), 20};
    b->recount_length();
    // remaining() only tests this pointer against null, so the block's own address will do.
    b->pkt.received_nbl = b;   // data from a buffer list: remaining counts the spans
    EXPECT_EQ(b->remaining(), 30u);
    b->set_pos(8);
    // Position 8 leaves two bytes in the first span, so a request for 100 gets just those. The
    // next call starts at position 10, the first byte of the second span.
    EXPECT_EQ(text(b->next_span(100)), "89");
    EXPECT_EQ(text(b->next_span(100)), second);
    EXPECT_EQ(b->next_span(100).length, 0u);
    EXPECT_EQ(b->position(), 30u);
    b->set_pos(0);
    EXPECT_EQ(text(b->next_span(5)), "01234");
    EXPECT_EQ(text(b->next_span(5)), "56789");
    b->set_pos(4);
    // The conversion starts at the current position, 4, and has to put it back afterwards, which
    // the next check proves.
    EXPECT_EQ(cl::mem_block_to_string(*b), std::string("456789") + second);
    EXPECT_EQ(b->position(), 4u);
    b->release();
}

TEST(transfer_block, own_data_remaining_counts_what_was_written)
{
    cl::transfer_block* b = cl::transfer_block_new(10, 1, 0, 0);
    EXPECT_EQ(b->remaining(), 0u);
    EXPECT_TRUE(b->append("0123456789", 10));
    // The area holds 16 bytes, 10 rounded up, and 6 are free, so 24 are refused. The refusal must
    // leave the fill at 10 for the count of 7 below to come out.
    EXPECT_FALSE(b->append("more than the area holds", 24));
    b->set_pos(3);
    EXPECT_EQ(b->remaining(), 7u);
    EXPECT_EQ(cl::mem_block_to_string(*b), "3456789");
    EXPECT_EQ(b->position(), 3u);
    b->release();
}

// The hook is a plain function pointer, so its lambda can't capture and reports through variables
// at namespace scope.
int hook_calls = 0;
cl::transfer_block* hook_block = nullptr;

TEST(transfer_block, the_last_release_runs_the_hook_once)
{
    // The hook is shared by the whole process; the earlier one is kept and put back at the end, so
    // that other tests don't call this one.
    auto previous = cl::set_transfer_block_release_hook([](cl::transfer_block* b) {
        ++hook_calls;
        hook_block = b;
    });
    hook_calls = 0;
    cl::transfer_block* b = cl::transfer_block_new(64, 1, 288, 16);
    b->add_ref();
    EXPECT_EQ(b->release(), 1);
    EXPECT_EQ(hook_calls, 0);
    EXPECT_EQ(b->release(), 0);
    EXPECT_EQ(hook_calls, 1);
    // Only the address is compared: the block's memory has already been given back, so b must not
    // be dereferenced here.
    EXPECT_EQ(hook_block, b);
    cl::set_transfer_block_release_hook(previous);
}

// A layer's own destroy hook runs once with the last release, seeing itself
// still in place, before the release hook; a block without one runs none.
std::vector<std::string> destroy_order;

TEST(transfer_block, the_last_release_runs_the_blocks_own_destroy_hook_first)
{
    auto previous = cl::set_transfer_block_release_hook([](cl::transfer_block*) { destroy_order.push_back("release"); });
    destroy_order.clear();
    cl::transfer_block* b = cl::transfer_block_new(64, 1, 288, 16);
    EXPECT_EQ(b->on_destroy, nullptr);
    // destroy() clears the pointer only after the call, so the lambda must find it still set.
    b->on_destroy = [](cl::transfer_block* block) {
        destroy_order.push_back(block->on_destroy ? "own, in place" : "own, gone");
    };
    b->add_ref();
    b->release();
    EXPECT_TRUE(destroy_order.empty());
    b->release();
    EXPECT_EQ(destroy_order, (std::vector<std::string>{"own, in place", "release"}));
    destroy_order.clear();
    cl::transfer_block_new(64, 1, 288, 16)->release();
    EXPECT_EQ(destroy_order, std::vector<std::string>{"release"});
    cl::set_transfer_block_release_hook(previous);
}

TEST(transfer_block, absurd_sizes_give_null)
{
    // The own area alone comes to 0x1FFFFFFE0 bytes. The sum is made in 64 bits, so it can't wrap
    // to a small size that would be allocated.
    EXPECT_EQ(cl::transfer_block_new(0xFFFFFFF0u, 0xFFFFFFFu, 0xFFFFFFF0u, 0xFFFFFFF0u), nullptr);
}

int blocks_taken = 0, blocks_given = 0;

TEST(transfer_block, memory_from_the_allocator_the_driver_sets)
{
    cl::set_transfer_block_memory(
        [](size_t n) -> void* { ++blocks_taken; return ::operator new(n); },
        [](void* p) { ++blocks_given; ::operator delete(p); });
    cl::transfer_block* b = cl::transfer_block_new(60, 1, 288, 0);
    EXPECT_EQ(blocks_taken, 1);
    b->release();
    EXPECT_EQ(blocks_given, 1);
    // Must follow the release above: a block is freed through whichever function is set at that
    // moment. The unchanged count below shows that the heap serves the next block.
    cl::set_transfer_block_memory(nullptr, nullptr);
    cl::transfer_block_new(10, 1, 0, 0)->release();
    EXPECT_EQ(blocks_taken, 1);
}

}  // namespace
