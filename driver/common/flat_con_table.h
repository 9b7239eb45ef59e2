// flat_con_table.h: an open-addressed table of a port's connection records,
// which lie in the table's arena and hold their own key: the table keeps one
// record number per connection in one array and a state byte beside it, so
// that finding a connection among many reads a byte, a number and the record
// itself (whose key and per-packet fields share adjacent cache lines)
// instead of a bucket and a chain of nodes. It reads like hash_table (find, try_emplace, erase
// of an iterator returning the next, iteration over key/record pairs),
// grows in steps on insertion and shrinks at the analysis tick.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "driver/common/con_table.h"
#include "driver/common/record_arena.h"

// Starts fetching the cache line at p. The empty statement after the
// prefetch is a side effect the compiler must keep: a function that only
// prefetches would otherwise count as pure, and a call of it whose result
// nobody uses is dropped with its prefetches.
inline void prefetch_line(const void* p)
{
    __builtin_prefetch(p);
    asm volatile("" : : "r"(p));
}

// The key a record holds.
template <class R>
con_key con_key_of(const R& r)
{
    con_key k;
    k.remote = r.remote;
    k.local = r.local;
    k.remote_port = r.remote_port;
    k.local_port = r.local_port;
    return k;
}

// Linear probing over a power-of-two array. Beside the entries, one state
// byte per entry: empty, dead (erased; probing goes on past it), or live with
// seven bits of the hash, so that most entries of other keys are passed over
// without reading their records. While it grows, entries live in the old
// array and the new one; each insertion moves a few old entries over, and a
// moved entry leaves a dead one behind so that probing the old array still
// works. Entries move when the table grows or shrinks; the records never do,
// so a record pointer stays valid until the caller frees the record.
//
// An entry names its record by the arena's 32-bit number, not by a
// pointer: at 50,000 connections the entries take half the memory, which
// the caches and the address translation hold better.
//
// R holds its key in the fields remote, local, remote_port and local_port,
// which must not change while the record is in the table. The table owns no
// record: whoever erases an entry frees its record. Every record in the
// table is made by its make_record; delete_record frees those and, for a
// connection record, one made with new that never went in.
template <class R>
class flat_con_table {
public:
    using key_type = con_key;
    using mapped_type = R*;
    // What iteration shows: a copy of the record's key and the record.
    struct value_type {
        con_key first{};
        R* second = nullptr;
    };

private:
    static constexpr uint8_t state_empty = 0;
    static constexpr uint8_t state_dead = 1;
    static uint8_t live_tag(uint64_t h) { return uint8_t(0x80 | (h >> 57)); }
    static bool is_live(uint8_t s) { return s & 0x80; }

    struct entries_array {
        std::unique_ptr<uint8_t[]> state;
        std::unique_ptr<uint32_t[]> slot;   // record numbers in the arena
        size_t count = 0;   // a power of two, or 0
        size_t used = 0;    // live and dead entries: probing ends only at an empty one
        size_t mask() const { return count - 1; }
    };

public:
    template <bool Const>
    class basic_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = flat_con_table::value_type;
        using difference_type = std::ptrdiff_t;
        using pointer = std::conditional_t<Const, const value_type*, value_type*>;
        using reference = std::conditional_t<Const, const value_type&, value_type&>;

        basic_iterator() = default;
        // An iterator converts to its const form.
        operator basic_iterator<true>() const { return basic_iterator<true>(table, side, at, shown); }

        reference operator*() const { return shown; }
        pointer operator->() const { return &shown; }
        basic_iterator& operator++()
        {
            ++at;
            settle();
            return *this;
        }
        basic_iterator operator++(int)
        {
            basic_iterator old = *this;
            ++*this;
            return old;
        }
        friend bool operator==(const basic_iterator& a, const basic_iterator& b)
        {
            return a.side == b.side && a.at == b.at;
        }

    private:
        friend class flat_con_table;
        template <bool>
        friend class basic_iterator;
        using table_ptr = std::conditional_t<Const, const flat_con_table*, flat_con_table*>;
        basic_iterator(table_ptr t, int s, size_t i) : table(t), side(s), at(i) {}
        basic_iterator(table_ptr t, int s, size_t i, const value_type& v) : table(t), side(s), at(i), shown(v) {}
        // From (side, at) on, to the first live entry; the end past the last.
        void settle()
        {
            for (; side < 2; ++side, at = 0) {
                const entries_array& a = table->side_of(side);
                for (; at < a.count; ++at)
                    if (is_live(a.state[at])) {
                        show();
                        return;
                    }
            }
            at = 0;
            shown = value_type{};
        }
        // The entry's key and record, held here so that the entry reads as a
        // pair; writing to them does not change the table.
        void show()
        {
            if (side < 2) {
                R* r = table->record_at(table->side_of(side).slot[at]);
                shown = value_type{key_of(*r), r};
            }
        }

        table_ptr table = nullptr;
        int side = 2;   // 0: old, 1: main, 2: the end
        size_t at = 0;
        mutable value_type shown;
    };
    using iterator = basic_iterator<false>;
    using const_iterator = basic_iterator<true>;

    flat_con_table() : seed(con_hash::new_seed()) {}
    flat_con_table(const flat_con_table&) = delete;
    flat_con_table& operator=(const flat_con_table&) = delete;

    size_t size() const { return entries; }
    bool empty() const { return entries == 0; }
    // Entries of both arrays, for the memory a table holds.
    size_t bucket_count() const { return main.count + old.count; }

    iterator begin() { return first<false>(this); }
    iterator end() { return iterator(this, 2, 0); }
    const_iterator begin() const { return first<true>(this); }
    const_iterator end() const { return const_iterator(this, 2, 0); }

    iterator find(const con_key& k) { return lookup(k, con_hash::of(k, seed)); }
    const_iterator find(const con_key& k) const { return const_cast<flat_con_table*>(this)->find(k); }
    size_t count(const con_key& k) const { return find(k) != end() ? 1 : 0; }

    // As the map's: the entry of k, holding r when it was not there; r's key
    // is k, and r was made by this table's make_record. An entry that was
    // there keeps its record.
    std::pair<iterator, bool> try_emplace(const con_key& k, R* r)
    {
        const uint64_t h = con_hash::of(k, seed);
        if (iterator it = lookup(k, h); it != end())
            return {it, false};
        grow_step();
        const size_t i = put(main, h, records.number_of(r));
        ++entries;
        return {iterator(this, 1, i, value_type{k, r}), true};
    }
    std::pair<iterator, bool> emplace(const con_key& k, R* r) { return try_emplace(k, r); }
    // The record of k, or null.
    R* record(const con_key& k) const
    {
        int side;
        size_t i;
        return locate(k, con_hash::of(k, seed), side, i) ? record_at(side_of(side).slot[i]) : nullptr;
    }

    // Starts fetching the per-packet lines of k's record, so that a lookup
    // made after other work finds them on their way: the record of the
    // first entry along k's probe (at most prefetch_probe entries) whose
    // state matches k's hash. A wrong guess (another key with the same
    // seven bits) costs a fetch, nothing else. Nothing while the table
    // holds fewer than prefetch_from records: their per-packet lines then
    // stay in the processor's caches, and the hash would be all the fetch
    // did.
    static constexpr size_t prefetch_from = 4096;
    static constexpr size_t prefetch_probe = 8;
    void prefetch(const con_key& k) const
    {
        if (entries < prefetch_from || !main.count)
            return;
        const uint64_t h = con_hash::of(k, seed);
        const uint8_t tag = live_tag(h);
        size_t i = h & main.mask();
        for (size_t n = 0; n < prefetch_probe; ++n, i = (i + 1) & main.mask()) {
            const uint8_t state = main.state[i];
            if (state == state_empty)
                return;
            if (state == tag) {
                const auto* at = static_cast<const char*>(records.slot_at(main.slot[i])) + hot_offset();
                prefetch_line(at);
                prefetch_line(at + 64);
                return;
            }
        }
    }

    // A new record in the table's arena (not yet in the table), or null when
    // the arena has no room.
    R* make_record()
    {
        void* slot = records.allocate();
        if (!slot)
            return nullptr;
        R* r;
        try {
            r = new (slot) R();
        } catch (...) {
            record_arena::release(slot);
            throw;
        }
        if constexpr (std::is_base_of_v<xcb_base, R>)
            r->in_arena = true;
        return r;
    }
    // Frees a record of make_record (or a connection record of new).
    static void delete_record(R* r) noexcept
    {
        if (!r)
            return;
        if constexpr (std::is_base_of_v<xcb_base, R>) {
            if (!r->in_arena) {
                delete r;
                return;
            }
        }
        r->~R();
        record_arena::release(r);
    }
    // The arena's chunks without records go back to the system.
    void trim_records() { records.trim(); }
    const record_arena& arena() const { return records; }

    // Erases the entry and answers the one after it in iteration.
    iterator erase(const_iterator pos)
    {
        iterator next(this, pos.side, pos.at, value_type{});
        kill(side_of(pos.side), pos.at);
        ++next;
        return next;
    }
    iterator erase(iterator pos) { return erase(const_iterator(pos)); }
    size_t erase(const con_key& k)
    {
        iterator it = find(k);
        if (it == end())
            return 0;
        erase(it);
        return 1;
    }

    void clear()
    {
        main = entries_array{};
        old = entries_array{};
        entries = 0;
        moved = 0;
    }

    // At the tick (no growth under way): once fewer than an eighth of the
    // entries are used, the live ones move to a smaller array and the large
    // one is given back; once erased entries take a quarter of the array,
    // they are cleared out at the same size.
    void shrink_if_sparse()
    {
        if (old.count || !main.count)
            return;
        size_t want = main.count;
        if (main.count > min_entries && entries * 8 < main.count) {
            want = min_entries;
            while (want < entries * 2)
                want *= 2;
        } else if ((main.used - entries) * 4 < main.count) {
            return;
        }
        entries_array from = std::move(main);
        main = make(want);
        for (size_t i = 0; i < from.count; ++i)
            if (is_live(from.state[i]))
                put(main, con_hash::of(key_of(*record_at(from.slot[i])), seed), from.slot[i]);
    }

private:
    static constexpr size_t min_entries = 16;
    static constexpr size_t moves_per_insert = 4;

    template <bool Const, class T>
    static basic_iterator<Const> first(T* t)
    {
        basic_iterator<Const> it(t, 0, 0);
        it.settle();
        return it;
    }
    const entries_array& side_of(int s) const { return s == 0 ? old : main; }
    entries_array& side_of(int s) { return s == 0 ? old : main; }

    static entries_array make(size_t count)
    {
        entries_array a;
        a.state.reset(new uint8_t[count]());
        a.slot.reset(new uint32_t[count]());
        a.count = count;
        return a;
    }

    // Stores an entry whose key is in neither array; its index.
    static size_t put(entries_array& a, uint64_t h, uint32_t r)
    {
        size_t i = h & a.mask();
        while (is_live(a.state[i]))
            i = (i + 1) & a.mask();
        if (a.state[i] == state_empty)
            ++a.used;
        a.state[i] = live_tag(h);
        a.slot[i] = r;
        return i;
    }

    void kill(entries_array& a, size_t i)
    {
        a.state[i] = state_dead;
        a.slot[i] = 0;
        --entries;
    }

    static con_key key_of(const R& r) { return con_key_of(r); }
    R* record_at(uint32_t n) const { return static_cast<R*>(records.slot_at(n)); }

    // The record's key against k, word by word and without a call of the
    // library's comparison: the key sits in the record's first cache line of
    // what a packet touches.
    static bool has_key(const R& r, const con_key& k)
    {
        uint64_t x[4], y[4];
        std::memcpy(x, r.remote.data(), 16);
        std::memcpy(x + 2, r.local.data(), 16);
        std::memcpy(y, k.remote.data(), 16);
        std::memcpy(y + 2, k.local.data(), 16);
        return ((x[0] ^ y[0]) | (x[1] ^ y[1]) | (x[2] ^ y[2]) | (x[3] ^ y[3])) == 0 &&
               r.remote_port == k.remote_port && r.local_port == k.local_port;
    }

    // Where the entry of k lies (side 1: main, 0: old), when it is there.
    bool locate(const con_key& k, uint64_t h, int& side, size_t& at) const
    {
        const uint8_t tag = live_tag(h);
        for (int s : {1, 0}) {
            const entries_array& a = side_of(s);
            if (!a.count)
                continue;
            // The entry's number is read once its state byte matches: both
            // lines are fetched at once.
            __builtin_prefetch(&a.slot[h & a.mask()]);
            for (size_t i = h & a.mask();; i = (i + 1) & a.mask()) {
                const uint8_t state = a.state[i];
                if (state == state_empty)
                    break;
                if (state == tag && has_key(*record_at(a.slot[i]), k)) {
                    side = s;
                    at = i;
                    return true;
                }
            }
        }
        return false;
    }

    iterator lookup(const con_key& k, uint64_t h)
    {
        int side;
        size_t i;
        if (!locate(k, h, side, i))
            return end();
        return iterator(this, side, i, value_type{k, record_at(side_of(side).slot[i])});
    }

    // Before an insertion. Growth starts once live and dead entries fill
    // seven eighths of the array (the state bytes keep long probes cheap):
    // into one twice as large, or, when most of them are dead, into one of
    // the same size. The old array moves over at moves_per_insert entries
    // per insertion, so that the new one takes at most a quarter of the old
    // size in insertions meanwhile and never fills past seven eighths.
    void grow_step()
    {
        if (!main.count) {
            main = make(min_entries);
            return;
        }
        if (!old.count && (main.used + 1) * 8 > main.count * 7) {
            const size_t count = entries * 4 < main.count ? main.count : main.count * 2;
            old = std::move(main);
            main = make(count);
            moved = 0;
        }
        for (size_t n = 0; old.count && n < moves_per_insert; ++n) {
            if (is_live(old.state[moved])) {
                uint32_t& n = old.slot[moved];
                put(main, con_hash::of(key_of(*record_at(n)), seed), n);
                old.state[moved] = state_dead;
                n = 0;
            }
            if (++moved == old.count) {
                old = entries_array{};
                moved = 0;
            }
        }
    }

    static constexpr size_t hot_offset()
    {
        if constexpr (std::is_base_of_v<xcb_base, R>)
            return xcb_hot_offset;
        return 0;
    }

    record_arena records{sizeof(R), hot_offset()};
    entries_array main, old;   // old: the array whose entries move over while the table grows
    size_t moved = 0;          // old entries moved so far
    size_t entries = 0;
    uint64_t seed;
};
