// record_arena.h: the memory of one table's connection records: fixed-size
// slots in 2 MB chunks of their own (on huge pages where the system gives
// them), handed out and taken back through a free list, so that a table's
// records lie together and a lookup among many of them does not miss the
// address translation on every record.
#pragma once

#include <cstddef>
#include <cstdint>

// Fault injection for tests: asked before every chunk the arenas map; the
// default fails nothing.
struct record_arena_faults {
    virtual bool fail(size_t bytes) { return false; }

protected:
    ~record_arena_faults() = default;
};
// Installs a fault object (null: none); returns the previous one.
record_arena_faults* set_record_arena_faults(record_arena_faults* faults) noexcept;

// Slots of one size. Each chunk starts with a header that names its arena,
// so that a slot goes back without the caller knowing where it came from.
// The part of a record every packet reads (from hot_offset on, two cache
// lines) starts on a 128-byte boundary, so that it is one pair of lines as
// the processor fetches them. Not synchronised: it is used where its
// table is, under the same serialisation.
//
// A chunk is mapped only at the first allocation. The first chunk of an
// arena stays on small pages (a table with a few records does not take a
// huge page); from the second on, every chunk is advised for huge pages.
// Freed slots are poisoned for AddressSanitizer and, in such a build, reused
// last freed last, so that a stale pointer is still caught for a while.
class record_arena {
public:
    static constexpr size_t chunk_bytes = size_t(2) << 20;

    record_arena(size_t record_bytes, size_t hot_offset) noexcept;
    // Unmaps every chunk: every record must have gone back before.
    ~record_arena();
    record_arena(const record_arena&) = delete;
    record_arena& operator=(const record_arena&) = delete;

    // A slot of at least record_bytes, aligned to 64; null when no chunk
    // can be mapped.
    void* allocate() noexcept;
    // Takes a slot back into the arena that handed it out.
    static void release(void* slot) noexcept;
    // Unmaps the chunks that hold no record.
    void trim() noexcept;

    // A slot's number: its chunk's place among the arena's chunks and its
    // place in the chunk, so that a table can name a record in 32 bits. A
    // number stays the slot's while the arena grows and while the slot is
    // handed out; slot_at answers the slot of a number the arena gave.
    uint32_t number_of(const void* slot) const noexcept;
    void* slot_at(uint32_t number) const noexcept
    {
        return chunk_at[number >> slot_bits] + first_slot + size_t(number & slot_mask) * slot_size;
    }

    size_t slot_bytes() const { return slot_size; }
    size_t live() const { return live_slots; }
    size_t chunks() const { return chunk_count; }
    // Bytes of the slots handed out at least once and of the chunk headers
    // in front of them: what the records take of the chunks' memory.
    size_t bytes_taken() const;

private:
    static constexpr unsigned slot_bits = 16;
    static constexpr uint32_t slot_mask = (uint32_t(1) << slot_bits) - 1;
    struct chunk;
    static chunk* chunk_of(void* slot) noexcept;
    chunk* map_chunk() noexcept;
    bool take_place(chunk* c) noexcept;
    void unmap_chunk(chunk* c) noexcept;
    void append_free(void* slot) noexcept;
    void push_free(void* slot) noexcept;
    void* pop_free() noexcept;

    size_t slot_size;
    size_t first_slot;       // offset of the first slot in a chunk
    size_t slots_per_chunk;
    // The chunks by their place (null: a place given back at a trim, taken
    // again by the next chunk mapped); kept at its largest size.
    uint8_t** chunk_at = nullptr;
    uint32_t chunk_places = 0;
    chunk* chunk_list = nullptr;   // newest first
    chunk* carving = nullptr;      // the chunk whose untouched slots are handed out next
    void* free_head = nullptr;
    void* free_tail = nullptr;
    size_t live_slots = 0;
    size_t chunk_count = 0;
};
