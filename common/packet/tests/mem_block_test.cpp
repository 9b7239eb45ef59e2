// mem_block_test.cpp: the single-block reader and the growable byte buffer.
#include "common/packet/mem_block.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(mem_block_rd, walks_spans_and_stops_at_the_end)
{
    char text[] = "0123456789";
    cl::mem_block_rd rd(text, 10);
    EXPECT_EQ(rd.remaining(), 10u);
    cl::mem_span s = rd.next_span(4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(s.data), s.length), "0123");
    rd.skip(2);
    EXPECT_EQ(rd.position(), 6u);
    // 4 bytes read and 2 skipped give position 6; one back gives 5. The request for 100 bytes is
    // then cut to the 5 that remain.
    rd.back(1);
    s = rd.next_span(100);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(s.data), s.length), "56789");
    s = rd.next_span(100);
    EXPECT_EQ(s.length, 0u);
    EXPECT_EQ(rd.remaining(), 0u);
    rd.set_pos(50);   // beyond the end: nothing remains, nothing is handed out
    EXPECT_EQ(rd.remaining(), 0u);
    EXPECT_EQ(rd.next_span(5).length, 0u);
}

TEST(mem_block_rd, read_exact_needs_the_whole_piece)
{
    char text[] = "abcdef";
    cl::mem_block_rd rd(text, 6);
    EXPECT_NE(cl::read_exact(rd, 4), nullptr);
    // A short rest gives null instead of a shorter piece, so callers need no length check of their
    // own.
    EXPECT_EQ(cl::read_exact(rd, 4), nullptr);   // two bytes left
}

TEST(mem_block_rd, to_string_keeps_the_position)
{
    char text[] = "0123456789";
    cl::mem_block_rd rd(text, 10);
    rd.set_pos(3);
    // The text starts at the current position, 3, not at the start of the block.
    EXPECT_EQ(cl::mem_block_to_string(rd), "3456789");
    EXPECT_EQ(rd.position(), 3u);
}

TEST(tb_mem, starts_in_the_initial_block_and_moves_out_exactly)
{
    uint8_t initial[8];
    cl::tb_mem m(initial, sizeof initial);
    EXPECT_TRUE(m.write("abcdef", 6));
    EXPECT_TRUE(m.on_initial_block());
    EXPECT_EQ(m.data(), initial);
    EXPECT_TRUE(m.write("", 0));   // nothing changes
    EXPECT_EQ(m.size(), 6u);
    // 6 + 4 = 10 bytes don't fit into 8, so the content moves to a new block of exactly 10. There
    // is no spare room: the 3 bytes of fill below make the capacity 13.
    EXPECT_TRUE(m.write("ghij", 4));   // beyond the initial block
    EXPECT_FALSE(m.on_initial_block());
    EXPECT_EQ(m.capacity(), 10u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(m.data()), m.size()), "abcdefghij");
    EXPECT_TRUE(m.fill('x', 3));
    EXPECT_EQ(m.capacity(), 13u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(m.data()), m.size()), "abcdefghijxxx");
    EXPECT_TRUE(m.resize(2));
    EXPECT_EQ(m.size(), 2u);
    // Release gives up the larger block and goes back to the initial one, empty, so the buffer can
    // be used again.
    m.release();
    EXPECT_TRUE(m.on_initial_block());
    EXPECT_EQ(m.size(), 0u);
}

TEST(tb_mem, without_an_initial_block_grows_from_nothing)
{
    cl::tb_mem m;
    EXPECT_EQ(m.capacity(), 0u);
    EXPECT_TRUE(m.reserve(32));
    EXPECT_EQ(m.capacity(), 32u);
    EXPECT_TRUE(m.write("ab", 2));
    // The reserved 32 bytes have room for the write, so the capacity doesn't change.
    EXPECT_EQ(m.capacity(), 32u);
    EXPECT_EQ(std::memcmp(m.data(), "ab", 2), 0);
}

TEST(tb_mem, chain_free_clears_the_owners_count)
{
    uint32_t parts = 2;
    // The chain and its nodes come from new because the free function takes them over; the test
    // must not touch them after the call. The chain also keeps a pointer to the owner's counter,
    // which the call sets to 0, so the counter has to live until then.
    auto* chain = new cl::tb_mem_chain{&parts, new cl::tb_mem_node};
    chain->first->next = new cl::tb_mem_node;
    chain->first->mem.write("data", 4);
    cl::tb_mem_list_free(chain);
    EXPECT_EQ(parts, 0u);
}

}  // namespace
