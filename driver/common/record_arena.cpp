// record_arena.cpp: chunks mapped on 2 MB boundaries (advised for huge
// pages), slots carved from the newest chunk and reused through a free list,
// chunks without records given back at a trim.
#include "driver/common/record_arena.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#endif
#ifndef ASAN_POISON_MEMORY_REGION
#define ASAN_POISON_MEMORY_REGION(p, n) ((void)(p), (void)(n))
#define ASAN_UNPOISON_MEMORY_REGION(p, n) ((void)(p), (void)(n))
#endif

// Freed slots wait at the end of the list in a build with AddressSanitizer,
// so that a use after free finds the slot still poisoned.
#if defined(__SANITIZE_ADDRESS__)
#define RECORD_ARENA_FIFO 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RECORD_ARENA_FIFO 1
#endif
#endif

// The leak checker scans the heap, stacks and globals, not mapped chunks:
// each chunk is made one of its roots, or what only a record points to
// (a connection's detector) would count as leaked while the record lives.
#if defined(RECORD_ARENA_FIFO) && __has_include(<sanitizer/lsan_interface.h>)
#include <sanitizer/lsan_interface.h>
#define RECORD_ARENA_ROOT(p, n) __lsan_register_root_region(p, n)
#define RECORD_ARENA_UNROOT(p, n) __lsan_unregister_root_region(p, n)
#else
#define RECORD_ARENA_ROOT(p, n) ((void)(p), (void)(n))
#define RECORD_ARENA_UNROOT(p, n) ((void)(p), (void)(n))
#endif

namespace {
record_arena_faults* arena_faults = nullptr;

constexpr size_t line_pair = 128;

void* read_link(void* slot) noexcept
{
    ASAN_UNPOISON_MEMORY_REGION(slot, sizeof(void*));
    void* next;
    std::memcpy(&next, slot, sizeof next);
    ASAN_POISON_MEMORY_REGION(slot, sizeof(void*));
    return next;
}

void write_link(void* slot, void* next) noexcept
{
    ASAN_UNPOISON_MEMORY_REGION(slot, sizeof(void*));
    std::memcpy(slot, &next, sizeof next);
    ASAN_POISON_MEMORY_REGION(slot, sizeof(void*));
}
}  // namespace

record_arena_faults* set_record_arena_faults(record_arena_faults* faults) noexcept
{
    record_arena_faults* old = arena_faults;
    arena_faults = faults;
    return old;
}

struct record_arena::chunk {
    record_arena* owner;
    chunk* next;
    size_t live;     // slots handed out and not back
    size_t carved;   // slots handed out at least once
    uint32_t place;  // in chunk_at
};

record_arena::chunk* record_arena::chunk_of(void* slot) noexcept
{
    return reinterpret_cast<chunk*>(reinterpret_cast<uintptr_t>(slot) & ~(chunk_bytes - 1));
}

record_arena::record_arena(size_t record_bytes, size_t hot_offset) noexcept
{
    // Whole pairs of lines, so that every slot's hot part is aligned as the
    // first one's.
    slot_size = (record_bytes + line_pair - 1) / line_pair * line_pair;
    const size_t hot_line = hot_offset & ~size_t(63);
    first_slot = 64;   // the chunk header's line
    while ((first_slot + hot_line) % line_pair)
        first_slot += 64;
    slots_per_chunk = (chunk_bytes - first_slot) / slot_size;
    static_assert(sizeof(chunk) <= 64);
    static_assert(chunk_bytes / line_pair <= size_t(slot_mask) + 1, "a slot's place in its chunk fits its bits");
}

record_arena::~record_arena()
{
    while (chunk_list) {
        chunk* next = chunk_list->next;
        unmap_chunk(chunk_list);
        chunk_list = next;
    }
    delete[] chunk_at;
}

uint32_t record_arena::number_of(const void* slot) const noexcept
{
    const chunk* c = chunk_of(const_cast<void*>(slot));
    const size_t offset = reinterpret_cast<uintptr_t>(slot) - reinterpret_cast<uintptr_t>(c) - first_slot;
    return c->place << slot_bits | uint32_t(offset / slot_size);
}

size_t record_arena::bytes_taken() const
{
    size_t n = 0;
    for (const chunk* c = chunk_list; c; c = c->next)
        n += first_slot + c->carved * slot_size;
    return n;
}

record_arena::chunk* record_arena::map_chunk() noexcept
{
    if (arena_faults && arena_faults->fail(chunk_bytes))
        return nullptr;
    // Twice the size, then the part outside the aligned chunk goes back.
    void* raw = mmap(nullptr, 2 * chunk_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = (start + chunk_bytes - 1) & ~(chunk_bytes - 1);
    if (aligned > start)
        munmap(raw, aligned - start);
    if (const size_t tail = start + 2 * chunk_bytes - (aligned + chunk_bytes))
        munmap(reinterpret_cast<void*>(aligned + chunk_bytes), tail);
    auto* c = reinterpret_cast<chunk*>(aligned);
    if (!take_place(c)) {
        munmap(c, chunk_bytes);
        return nullptr;
    }
    // Huge pages from the second chunk on, the first one joining then (the
    // system may not give them: nothing changes but the speed).
#ifdef MADV_HUGEPAGE
    if (chunk_count >= 1) {
        madvise(c, chunk_bytes, MADV_HUGEPAGE);
        if (chunk_count == 1)
            madvise(chunk_list, chunk_bytes, MADV_HUGEPAGE);
    }
#endif
    c->owner = this;
    c->next = chunk_list;
    c->live = 0;
    c->carved = 0;
    ASAN_POISON_MEMORY_REGION(reinterpret_cast<uint8_t*>(c) + first_slot, chunk_bytes - first_slot);
    RECORD_ARENA_ROOT(c, chunk_bytes);
    chunk_list = c;
    ++chunk_count;
    return c;
}

void record_arena::unmap_chunk(chunk* c) noexcept
{
    RECORD_ARENA_UNROOT(c, chunk_bytes);
    ASAN_UNPOISON_MEMORY_REGION(c, chunk_bytes);
    if (carving == c)
        carving = nullptr;
    chunk_at[c->place] = nullptr;
    --chunk_count;
    munmap(c, chunk_bytes);
}

bool record_arena::take_place(chunk* c) noexcept
{
    uint32_t place = 0;
    while (place < chunk_places && chunk_at[place])
        ++place;
    if (place == chunk_places) {
        // Numbers have 32 - slot_bits bits for the place.
        if (chunk_places == uint32_t(1) << (32 - slot_bits))
            return false;
        const uint32_t more = chunk_places ? chunk_places * 2 : 4;
        auto* grown = new (std::nothrow) uint8_t*[more]();
        if (!grown)
            return false;
        std::copy(chunk_at, chunk_at + chunk_places, grown);
        delete[] chunk_at;
        chunk_at = grown;
        chunk_places = more;
    }
    chunk_at[place] = reinterpret_cast<uint8_t*>(c);
    c->place = place;
    return true;
}

void record_arena::append_free(void* slot) noexcept
{
    write_link(slot, nullptr);
    if (free_tail)
        write_link(free_tail, slot);
    else
        free_head = slot;
    free_tail = slot;
}

void record_arena::push_free(void* slot) noexcept
{
#ifdef RECORD_ARENA_FIFO
    append_free(slot);
#else
    write_link(slot, free_head);
    free_head = slot;
    if (!free_tail)
        free_tail = slot;
#endif
    ASAN_POISON_MEMORY_REGION(slot, slot_size);
}

void* record_arena::pop_free() noexcept
{
    void* slot = free_head;
    if (!slot)
        return nullptr;
    free_head = read_link(slot);
    if (!free_head)
        free_tail = nullptr;
    return slot;
}

void* record_arena::allocate() noexcept
{
    void* slot = pop_free();
    if (!slot) {
        if (!carving || carving->carved == slots_per_chunk) {
            carving = map_chunk();
            if (!carving)
                return nullptr;
        }
        slot = reinterpret_cast<uint8_t*>(carving) + first_slot + carving->carved++ * slot_size;
    }
    ASAN_UNPOISON_MEMORY_REGION(slot, slot_size);
    ++chunk_of(slot)->live;
    ++live_slots;
    return slot;
}

void record_arena::release(void* slot) noexcept
{
    if (!slot)
        return;
    chunk* c = chunk_of(slot);
    record_arena* a = c->owner;
    --c->live;
    --a->live_slots;
    a->push_free(slot);
}

void record_arena::trim() noexcept
{
    bool any_empty = false;
    for (const chunk* c = chunk_list; c; c = c->next)
        any_empty |= c->live == 0;
    if (!any_empty)
        return;
    // The free list keeps the slots of the chunks that stay, in its order.
    void* slot = free_head;
    free_head = free_tail = nullptr;
    while (slot) {
        void* next = read_link(slot);
        if (chunk_of(slot)->live)
            append_free(slot);
        slot = next;
    }
    for (chunk** at = &chunk_list; *at;) {
        chunk* c = *at;
        if (c->live) {
            at = &c->next;
            continue;
        }
        *at = c->next;
        unmap_chunk(c);
    }
}

