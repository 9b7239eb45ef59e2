// address_table.h: a map from block addresses to 64-bit values, by open
// addressing in one array, so that recording or forgetting a block costs a
// few stores and no allocation. The pool keeps its live blocks in one. Not
// locked: its owner guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace nt {

class address_table {
public:
    address_table() = default;
    ~address_table() { clear(); }
    address_table(const address_table&) = delete;
    address_table& operator=(const address_table&) = delete;

    // Records (or replaces) the value of an address other than 0; false when
    // the table has no room and host memory for a larger one is short.
    bool insert(uintptr_t key, uint64_t value) noexcept
    {
        if ((used + 1) * 2 > capacity && !grow())
            return false;
        size_t i = home(key);
        while (slots[i].key != 0 && slots[i].key != key)
            i = (i + 1) & (capacity - 1);
        if (slots[i].key == 0)
            ++used;
        slots[i] = {key, value};
        return true;
    }

    // The value of an address, or null when it is not in the table.
    uint64_t* find(uintptr_t key) noexcept
    {
        const size_t i = locate(key);
        return i == capacity ? nullptr : &slots[i].value;
    }

    // Forgets an address; false when it was not in the table.
    bool erase(uintptr_t key) noexcept
    {
        size_t hole = locate(key);
        if (hole == capacity)
            return false;
        // Moves later entries of the same run back, so that no search stops
        // early at the hole (no tombstones).
        for (size_t i = (hole + 1) & (capacity - 1); slots[i].key != 0; i = (i + 1) & (capacity - 1)) {
            const size_t want = home(slots[i].key);
            if (((i - want) & (capacity - 1)) >= ((i - hole) & (capacity - 1))) {
                slots[hole] = slots[i];
                hole = i;
            }
        }
        slots[hole] = {};
        --used;
        return true;
    }

    size_t size() const noexcept { return used; }

    // Forgets every address and returns the table's memory to the host.
    void clear() noexcept
    {
        std::free(slots);
        slots = nullptr;
        capacity = used = 0;
        bits = 0;
    }

private:
    struct slot {
        uintptr_t key;   // 0: empty
        uint64_t value;
    };

    // The slot of an address, or the capacity when it is not in the table.
    size_t locate(uintptr_t key) const noexcept
    {
        if (capacity == 0 || key == 0)
            return capacity;
        for (size_t i = home(key);; i = (i + 1) & (capacity - 1)) {
            if (slots[i].key == key)
                return i;
            if (slots[i].key == 0)
                return capacity;
        }
    }

    size_t home(uintptr_t key) const noexcept
    {
        // Blocks are 16-byte aligned: the low bits carry nothing.
        return size_t(((key >> 4) * 0x9E3779B97F4A7C15ull) >> (64 - bits));
    }

    bool grow() noexcept
    {
        const unsigned new_bits = capacity == 0 ? 10 : bits + 1;
        auto* fresh = static_cast<slot*>(std::calloc(size_t(1) << new_bits, sizeof(slot)));
        if (!fresh)
            return false;
        slot* old = slots;
        const size_t old_capacity = capacity;
        slots = fresh;
        capacity = size_t(1) << new_bits;
        bits = new_bits;
        used = 0;
        for (size_t i = 0; i < old_capacity; ++i)
            if (old[i].key != 0)
                insert(old[i].key, old[i].value);
        std::free(old);
        return true;
    }

    slot* slots = nullptr;
    size_t capacity = 0;   // a power of two, or 0 before the first entry
    unsigned bits = 0;     // log2 of the capacity
    size_t used = 0;
};

}  // namespace nt
