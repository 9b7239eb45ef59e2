// record_arena_test.cpp: the record arena: slots that never overlap, with
// the hot part on a 128-byte boundary, across chunks; freed slots reused;
// chunks without records given back at a trim while the others keep theirs;
// no chunk to be had (allocation fails, freed slots still serve); freed
// slots poisoned under AddressSanitizer; slot numbers that keep naming
// their slots while chunks come and go; records of a table's arena and of
// new freed alike by the table.
#include "driver/common/record_arena.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "driver/common/flat_con_table.h"

#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#endif

namespace {

constexpr size_t record_bytes = 384, hot = 192;

struct failing_chunks final : record_arena_faults {
    bool fail(size_t) override { return true; }
};

// Fault objects installed for a scope.
struct faults_scope {
    explicit faults_scope(record_arena_faults* f) : old(set_record_arena_faults(f)) {}
    ~faults_scope() { set_record_arena_faults(old); }
    record_arena_faults* old;
};

// Slots enough to fill n chunks and start one more.
size_t slots_beyond(const record_arena& a, size_t n)
{
    return n * ((record_arena::chunk_bytes - 64) / a.slot_bytes()) + 1;
}

TEST(record_arena, slots_across_chunks_are_distinct_aligned_and_keep_their_bytes)
{
    record_arena a(record_bytes, hot);
    EXPECT_EQ(a.chunks(), 0u);   // nothing mapped before the first record
    std::vector<uint8_t*> slots;
    const size_t n = slots_beyond(a, 2);
    for (size_t i = 0; i < n; ++i) {
        auto* p = static_cast<uint8_t*>(a.allocate());
        ASSERT_NE(p, nullptr);
        std::memset(p, int(i & 0xFF), record_bytes);
        slots.push_back(p);
    }
    EXPECT_GE(a.chunks(), 3u);
    EXPECT_EQ(a.live(), n);
    EXPECT_GE(a.bytes_taken(), n * a.slot_bytes());
    std::set<uintptr_t> starts;
    for (size_t i = 0; i < n; ++i) {
        const auto at = reinterpret_cast<uintptr_t>(slots[i]);
        EXPECT_EQ(at % 64, 0u);
        EXPECT_EQ((at + hot) % 128, 0u);
        starts.insert(at);
        for (size_t b = 0; b < record_bytes; b += 97)
            ASSERT_EQ(slots[i][b], uint8_t(i & 0xFF)) << i;
    }
    ASSERT_EQ(starts.size(), n);
    uintptr_t last = 0;
    for (uintptr_t s : starts) {
        EXPECT_TRUE(last == 0 || s - last >= a.slot_bytes());
        last = s;
    }
    for (uint8_t* p : slots)
        record_arena::release(p);
    EXPECT_EQ(a.live(), 0u);
}

TEST(record_arena, a_freed_slot_is_handed_out_again_before_new_memory)
{
    record_arena a(record_bytes, hot);
    void* first = a.allocate();
    void* second = a.allocate();
    record_arena::release(first);
    EXPECT_EQ(a.allocate(), first);
    EXPECT_EQ(a.live(), 2u);
    record_arena::release(first);
    record_arena::release(second);
    record_arena::release(nullptr);
    EXPECT_EQ(a.live(), 0u);
}

TEST(record_arena, a_trim_gives_back_the_chunks_without_records_and_keeps_the_others)
{
    record_arena a(record_bytes, hot);
    std::vector<void*> slots;
    for (size_t i = 0, n = slots_beyond(a, 2); i < n; ++i)
        slots.push_back(a.allocate());
    const size_t chunks = a.chunks();
    ASSERT_GE(chunks, 3u);
    // Everything of the first chunk stays; the rest goes.
    const size_t keep = slots_beyond(a, 1) - 1;
    for (size_t i = keep; i < slots.size(); ++i)
        record_arena::release(slots[i]);
    a.trim();
    EXPECT_EQ(a.chunks(), 1u);
    EXPECT_EQ(a.live(), keep);
    // New slots never fall on a kept one.
    std::set<void*> kept(slots.begin(), slots.begin() + long(keep));
    std::vector<void*> fresh;
    for (size_t i = 0; i < 100; ++i) {
        void* p = a.allocate();
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(kept.count(p), 0u);
        fresh.push_back(p);
    }
    for (void* p : fresh)
        record_arena::release(p);
    for (size_t i = 0; i < keep; ++i)
        record_arena::release(slots[i]);
    a.trim();
    EXPECT_EQ(a.chunks(), 0u);
    EXPECT_EQ(a.bytes_taken(), 0u);
    EXPECT_NE(a.allocate(), nullptr);   // maps again
    EXPECT_EQ(a.chunks(), 1u);
}

// Tables name records by these numbers: one must keep naming its slot
// while chunks are added and others given back, and a chunk mapped after a
// trim must not take numbers still in use.
TEST(record_arena, a_slot_keeps_its_number_while_chunks_come_and_go)
{
    record_arena a(record_bytes, hot);
    std::vector<void*> slots;
    for (size_t i = 0, n = slots_beyond(a, 2); i < n; ++i)
        slots.push_back(a.allocate());
    ASSERT_EQ(a.chunks(), 3u);
    std::set<uint32_t> numbers;
    for (void* p : slots) {
        EXPECT_EQ(a.slot_at(a.number_of(p)), p);
        numbers.insert(a.number_of(p));
    }
    EXPECT_EQ(numbers.size(), slots.size());
    // The first chunk's records go, and it with them.
    const size_t per_chunk = slots_beyond(a, 1) - 1;
    for (size_t i = 0; i < per_chunk; ++i) {
        numbers.erase(a.number_of(slots[i]));
        record_arena::release(slots[i]);
    }
    slots.erase(slots.begin(), slots.begin() + long(per_chunk));
    a.trim();
    ASSERT_EQ(a.chunks(), 2u);
    // New chunks: one takes the place given back, one a new place.
    std::vector<void*> fresh;
    for (size_t i = 0; i < 2 * per_chunk; ++i) {
        void* p = a.allocate();
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(numbers.insert(a.number_of(p)).second) << i;
        fresh.push_back(p);
    }
    EXPECT_EQ(a.chunks(), 4u);
    for (void* p : slots)
        EXPECT_EQ(a.slot_at(a.number_of(p)), p);
    for (void* p : fresh)
        EXPECT_EQ(a.slot_at(a.number_of(p)), p);
    for (void* p : slots)
        record_arena::release(p);
    for (void* p : fresh)
        record_arena::release(p);
}

TEST(record_arena, without_a_chunk_allocation_fails_and_freed_slots_still_serve)
{
    record_arena a(record_bytes, hot);
    failing_chunks fail;
    {
        faults_scope scope(&fail);
        EXPECT_EQ(a.allocate(), nullptr);
        EXPECT_EQ(a.chunks(), 0u);
        EXPECT_EQ(a.live(), 0u);
    }
    std::vector<void*> slots;
    for (size_t i = 0, n = slots_beyond(a, 1) - 1; i < n; ++i)
        slots.push_back(a.allocate());
    EXPECT_EQ(a.chunks(), 1u);
    {
        faults_scope scope(&fail);
        EXPECT_EQ(a.allocate(), nullptr);   // the chunk is full
        record_arena::release(slots.back());
        void* again = a.allocate();
        EXPECT_EQ(again, slots.back());
    }
    EXPECT_NE(a.allocate(), nullptr);
    EXPECT_EQ(a.chunks(), 2u);
}

#if defined(__SANITIZE_ADDRESS__)
#define ARENA_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ARENA_TEST_ASAN 1
#endif
#endif

TEST(record_arena, a_freed_slot_is_poisoned_under_address_sanitizer)
{
#ifdef ARENA_TEST_ASAN
    record_arena a(record_bytes, hot);
    auto* p = static_cast<uint8_t*>(a.allocate());
    auto* untouched = static_cast<uint8_t*>(a.allocate());
    EXPECT_FALSE(__asan_address_is_poisoned(p + 200));
    record_arena::release(p);
    EXPECT_TRUE(__asan_address_is_poisoned(p));
    EXPECT_TRUE(__asan_address_is_poisoned(p + 200));
    EXPECT_TRUE(__asan_address_is_poisoned(untouched + a.slot_bytes()));   // not handed out yet
    record_arena::release(untouched);
#else
    GTEST_SKIP() << "not an AddressSanitizer build";
#endif
}

// A connection record for the table's own arena.
struct test_con final : xcb_base {
    bool is_done() const override { return false; }
    uint64_t counter = 0;
};

TEST(record_arena, a_table_frees_records_of_its_arena_and_of_new_alike)
{
    flat_con_table<test_con> table;
    test_con* made = table.make_record();
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(made->in_arena);
    EXPECT_EQ((reinterpret_cast<uintptr_t>(made) + xcb_hot_offset) % 128, 0u);
    EXPECT_EQ(table.arena().live(), 1u);
    auto* allocated = new test_con;
    EXPECT_FALSE(allocated->in_arena);
    flat_con_table<test_con>::delete_record(made);
    flat_con_table<test_con>::delete_record(allocated);
    flat_con_table<test_con>::delete_record(nullptr);
    EXPECT_EQ(table.arena().live(), 0u);
    table.trim_records();
    EXPECT_EQ(table.arena().chunks(), 0u);
}

}  // namespace
