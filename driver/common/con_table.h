// con_table.h: the hash table of a port's connections, keyed by the
// connection's addresses and ports. Lookups cost the same at any size; the
// table grows by moving a few buckets on each insertion (no insertion pays
// for moving the whole table) and shrinks at the analysis tick once most
// connections are gone. Keys are hashed with a seed chosen at random per
// table, so that a sender cannot pick addresses that share a bucket.
//
// It reads like the ordered map it replaces (find, try_emplace, erase of an
// iterator returning the next, iteration over key/value pairs), but its
// order is not the keys' order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

#include "driver/common/xcb_base.h"

// The two addresses of a connection, without the ports.
struct con_pair {
    ip16 remote{};
    ip16 local{};
    friend bool operator==(const con_pair&, const con_pair&) = default;
};

// The order listings keep among connections they rank alike: by remote
// address, local address, remote port, then local port.
inline bool con_key_order(const xcb_base& a, const xcb_base& b)
{
    return std::tie(a.remote, a.local, a.remote_port, a.local_port) <
           std::tie(b.remote, b.local, b.remote_port, b.local_port);
}

namespace con_hash {

// A random seed per table.
inline uint64_t new_seed()
{
    static std::random_device source;
    return (uint64_t(source()) << 32) ^ source();
}

inline uint64_t mix(uint64_t h, uint64_t w)
{
    h ^= w;
    h *= 0xbf58476d1ce4e5b9ull;
    return h ^ (h >> 31);
}

inline uint64_t of(const uint8_t* p, size_t n, uint64_t seed)
{
    uint64_t h = seed ^ (n * 0x9e3779b97f4a7c15ull);
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        h = mix(h, w);
    }
    if (n) {
        uint64_t w = 0;
        std::memcpy(&w, p, n);
        h = mix(h, w);
    }
    h *= 0x94d049bb133111ebull;
    return h ^ (h >> 29);
}

// Two words folded through one wide multiplication: its low and high
// halves together keep every input bit.
inline uint64_t fold(uint64_t a, uint64_t b)
{
    const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return uint64_t(r) ^ uint64_t(r >> 64);
}

// A connection's key is hashed on every packet: its five words go through
// three independent folds and one last, instead of one multiplication
// after another, each word mixed with its own value drawn from the seed.
// The ports are joined from their fields, not read as one word: a key is
// built just before it is hashed, port by port, and a word read across
// the two fresh stores waits until they reach the cache.
inline uint64_t of(const con_key& k, uint64_t seed)
{
    static_assert(sizeof(con_key) == 36);
    uint64_t w[4];
    std::memcpy(w, k.remote.data(), 16);
    std::memcpy(w + 2, k.local.data(), 16);
    const uint32_t ports = uint32_t(k.remote_port) | uint32_t(k.local_port) << 16;
    const uint64_t s1 = seed ^ 0xa0761d6478bd642full, s2 = seed ^ 0xe7037ed1a0b428dbull;
    const uint64_t s3 = seed ^ 0x8ebc6af09c88c6e3ull, s4 = seed ^ 0x589965cc75374cc3ull;
    const uint64_t a = fold(w[0] ^ s1, w[1] ^ s2);
    const uint64_t b = fold(w[2] ^ s3, w[3] ^ s4);
    const uint64_t c = fold(ports ^ seed, 0x9e3779b97f4a7c15ull ^ s2);
    return fold(a ^ c ^ 0x1d8e4e27c47d124full, b ^ s1);
}

inline uint64_t of(const ip16& a, uint64_t seed)
{
    return of(a.data(), a.size(), seed);
}

inline uint64_t of(const con_pair& k, uint64_t seed)
{
    uint8_t b[32];
    std::memcpy(b, k.remote.data(), 16);
    std::memcpy(b + 16, k.local.data(), 16);
    return of(b, sizeof b, seed);
}

}  // namespace con_hash

// A chained hash table with incremental growth: while it grows, entries
// live in the old bucket array and the new one (twice as large), and each
// insertion moves some old buckets over. Nodes never move in memory, so
// references to keys and values stay valid until their entry is erased.
// Insertion may reorder iteration: do not insert while iterating.
template <class K, class V>
class hash_table {
public:
    using key_type = K;
    using mapped_type = V;
    using value_type = std::pair<const K, V>;

private:
    struct node {
        node* next = nullptr;
        uint64_t hash = 0;
        value_type kv;
        template <class... A>
        node(uint64_t h, const K& k, A&&... a) : hash(h), kv(std::piecewise_construct, std::forward_as_tuple(k),
                                                            std::forward_as_tuple(std::forward<A>(a)...))
        {
        }
    };

    struct buckets {
        std::unique_ptr<node*[]> slot;
        size_t count = 0;   // a power of two, or 0
        size_t mask() const { return count - 1; }
    };

public:
    template <bool Const>
    class basic_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = hash_table::value_type;
        using difference_type = std::ptrdiff_t;
        using pointer = std::conditional_t<Const, const value_type*, value_type*>;
        using reference = std::conditional_t<Const, const value_type&, value_type&>;

        basic_iterator() = default;
        // An iterator converts to its const form.
        operator basic_iterator<true>() const { return basic_iterator<true>(table, side, bucket, at); }

        reference operator*() const { return at->kv; }
        pointer operator->() const { return &at->kv; }
        basic_iterator& operator++()
        {
            at = at->next;
            if (!at) {
                ++bucket;
                settle();
            }
            return *this;
        }
        basic_iterator operator++(int)
        {
            basic_iterator old = *this;
            ++*this;
            return old;
        }
        friend bool operator==(const basic_iterator& a, const basic_iterator& b) { return a.at == b.at; }

    private:
        friend class hash_table;
        template <bool>
        friend class basic_iterator;
        using table_ptr = std::conditional_t<Const, const hash_table*, hash_table*>;
        basic_iterator(table_ptr t, int s, size_t b, node* n) : table(t), side(s), bucket(b), at(n) {}
        // From (side, bucket) on, to the first node; null at the end.
        void settle()
        {
            for (; side < 2; ++side, bucket = 0) {
                const buckets& a = table->side_of(side);
                for (; bucket < a.count; ++bucket)
                    if ((at = a.slot[bucket]) != nullptr)
                        return;
            }
            at = nullptr;
        }

        table_ptr table = nullptr;
        int side = 0;
        size_t bucket = 0;
        node* at = nullptr;
    };
    using iterator = basic_iterator<false>;
    using const_iterator = basic_iterator<true>;

    hash_table() : seed(con_hash::new_seed()) {}
    ~hash_table() { clear(); }
    hash_table(const hash_table&) = delete;
    hash_table& operator=(const hash_table&) = delete;

    size_t size() const { return entries; }
    bool empty() const { return entries == 0; }
    // Buckets of both arrays, for the memory a table holds beside its nodes.
    size_t bucket_count() const { return main.count + old.count; }
    static constexpr size_t node_size = sizeof(node);

    iterator begin() { return first<false>(this); }
    iterator end() { return {}; }
    const_iterator begin() const { return first<true>(this); }
    const_iterator end() const { return {}; }

    iterator find(const K& k) { return lookup(k, con_hash::of(k, seed)); }
    const_iterator find(const K& k) const { return const_cast<hash_table*>(this)->find(k); }
    size_t count(const K& k) const { return find(k) != end() ? 1 : 0; }

    // As the map's: the entry of k, made from a when it was not there.
    template <class... A>
    std::pair<iterator, bool> try_emplace(const K& k, A&&... a)
    {
        const uint64_t h = con_hash::of(k, seed);
        if (iterator it = lookup(k, h); it != end())
            return {it, false};
        grow_step();
        node* n = new node(h, k, std::forward<A>(a)...);
        const size_t b = h & main.mask();
        n->next = main.slot[b];
        main.slot[b] = n;
        ++entries;
        return {iterator(this, 1, b, n), true};
    }
    template <class A>
    std::pair<iterator, bool> emplace(const K& k, A&& a)
    {
        return try_emplace(k, std::forward<A>(a));
    }
    V& operator[](const K& k) { return try_emplace(k).first->second; }

    // Erases the entry and answers the one after it in iteration.
    iterator erase(const_iterator pos)
    {
        node* n = pos.at;
        iterator next(this, pos.side, pos.bucket, n);
        ++next;
        unlink(n);
        return next;
    }
    iterator erase(iterator pos) { return erase(const_iterator(pos)); }
    size_t erase(const K& k)
    {
        iterator it = lookup(k, con_hash::of(k, seed));
        if (it == end())
            return 0;
        unlink(it.at);
        return 1;
    }

    void clear()
    {
        for (buckets* a : {&main, &old}) {
            for (size_t i = 0; i < a->count; ++i)
                for (node* n = a->slot[i]; n;) {
                    node* next = n->next;
                    delete n;
                    n = next;
                }
            *a = buckets{};
        }
        entries = 0;
        moved = 0;
    }

    // At the tick: once fewer than an eighth of the buckets are used (and
    // no growth is under way), the entries move to a smaller array and the
    // large one is given back.
    void shrink_if_sparse()
    {
        if (old.count || main.count <= min_buckets || entries * 8 >= main.count)
            return;
        size_t want = min_buckets;
        while (want < entries * 2)
            want *= 2;
        buckets from = std::move(main);
        main = make(want);
        for (size_t i = 0; i < from.count; ++i)
            move_chain(from.slot[i], main);
    }

private:
    static constexpr size_t min_buckets = 16;
    static constexpr size_t moves_per_insert = 4;

    template <bool Const, class T>
    static basic_iterator<Const> first(T* t)
    {
        basic_iterator<Const> it(t, 0, 0, nullptr);
        it.settle();
        return it;
    }
    const buckets& side_of(int s) const { return s == 0 ? old : main; }

    // Puts every node of a bucket's chain into its bucket of the array.
    static void move_chain(node* n, buckets& into)
    {
        while (n) {
            node* next = n->next;
            node*& head = into.slot[n->hash & into.mask()];
            n->next = head;
            head = n;
            n = next;
        }
    }

    static buckets make(size_t count)
    {
        buckets a;
        a.slot.reset(new node*[count]());
        a.count = count;
        return a;
    }

    // The entry of k, with its place for iteration (side 1: main).
    iterator lookup(const K& k, uint64_t h)
    {
        for (int side : {1, 0}) {
            const buckets& a = side_of(side);
            if (!a.count)
                continue;
            const size_t b = h & a.mask();
            for (node* n = a.slot[b]; n; n = n->next)
                if (n->hash == h && n->kv.first == k)
                    return iterator(this, side, b, n);
        }
        return end();
    }

    // Before an insertion: starts growing once the entries fill the
    // buckets, and moves a few old buckets over while growth is under way.
    // Growth starts when the table is full and ends before it is full again
    // (the old array has count buckets, moved at least one per insertion).
    void grow_step()
    {
        if (!main.count) {
            main = make(min_buckets);
            return;
        }
        if (!old.count && entries >= main.count) {
            old = std::move(main);
            main = make(old.count * 2);
            moved = 0;
        }
        for (size_t i = 0; old.count && i < moves_per_insert; ++i) {
            move_chain(old.slot[moved], main);
            old.slot[moved] = nullptr;
            if (++moved == old.count) {
                old = buckets{};
                moved = 0;
            }
        }
    }

    void unlink(node* n)
    {
        for (buckets* a : {&main, &old}) {
            if (!a->count)
                continue;
            for (node** p = &a->slot[n->hash & a->mask()]; *p; p = &(*p)->next)
                if (*p == n) {
                    *p = n->next;
                    delete n;
                    --entries;
                    return;
                }
        }
    }

    buckets main, old;   // old: the smaller array while growth moves its entries over
    size_t moved = 0;    // old buckets moved so far
    size_t entries = 0;
    uint64_t seed;
};
