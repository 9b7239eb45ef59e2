// paired_con_table.h: a port's table of connection records that it owns,
// found by key through the flat table and by their two addresses (whatever
// the ports) through an index beside it. Records never move while they are
// in the table, so the index holds record pointers.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "driver/common/con_table.h"
#include "driver/common/flat_con_table.h"

template <class R>
class paired_con_table {
    using table = flat_con_table<R>;

public:
    using value_type = typename table::value_type;
    using iterator = typename table::iterator;
    using const_iterator = typename table::const_iterator;

    paired_con_table() = default;
    paired_con_table(const paired_con_table&) = delete;
    paired_con_table& operator=(const paired_con_table&) = delete;
    ~paired_con_table() { clear(); }

    size_t size() const { return all.size(); }
    bool empty() const { return all.empty(); }
    iterator begin() { return all.begin(); }
    iterator end() { return all.end(); }
    const_iterator begin() const { return all.begin(); }
    const_iterator end() const { return all.end(); }
    iterator find(const con_key& k) { return all.find(k); }
    const_iterator find(const con_key& k) const { return all.find(k); }
    size_t count(const con_key& k) const { return all.count(k); }
    void prefetch(const con_key& k) const { all.prefetch(k); }

    // The entry of k; r (whose key is k) is the table's when it was inserted,
    // and stays the caller's when k was there already.
    std::pair<iterator, bool> try_emplace(const con_key& k, R* r)
    {
        auto at = all.try_emplace(k, r);
        if (at.second)
            pairs.try_emplace(pair_of(k)).first->second.push_back(r);
        return at;
    }
    std::pair<iterator, bool> emplace(const con_key& k, R* r) { return try_emplace(k, r); }

    // Erases the entry and frees its record; answers the entry after it.
    iterator erase(const_iterator pos)
    {
        R* r = pos->second;
        unindex(pos->first, r);
        iterator next = all.erase(pos);
        table::delete_record(r);
        return next;
    }
    iterator erase(iterator pos) { return erase(const_iterator(pos)); }
    size_t erase(const con_key& k)
    {
        iterator it = all.find(k);
        if (it == all.end())
            return 0;
        erase(it);
        return 1;
    }
    void clear()
    {
        for (auto& [k, r] : all)
            table::delete_record(r);
        pairs.clear();
        all.clear();
        all.trim_records();
    }
    // A new record in the table's arena, not yet in the table (null when the
    // arena has no room); one that does not go in is freed with
    // delete_record.
    R* make_record() { return all.make_record(); }
    static void delete_record(R* r) noexcept { table::delete_record(r); }
    void trim_records() { all.trim_records(); }
    const record_arena& arena() const { return all.arena(); }

    void shrink_if_sparse()
    {
        all.shrink_if_sparse();
        pairs.shrink_if_sparse();
    }

    // True when f answers true for an entry between the two addresses.
    template <class F>
    bool any_of_pair(const con_pair& p, F f) const
    {
        auto it = pairs.find(p);
        if (it == pairs.end())
            return false;
        for (R* r : it->second)
            if (f(value_type{con_key_of(*r), r}))
                return true;
        return false;
    }

private:
    static con_pair pair_of(const con_key& k) { return con_pair{k.remote, k.local}; }
    void unindex(const con_key& k, const R* r)
    {
        auto it = pairs.find(pair_of(k));
        if (it == pairs.end())
            return;
        auto& list = it->second;
        for (size_t i = 0; i < list.size(); ++i)
            if (list[i] == r) {
                list[i] = list.back();
                list.pop_back();
                break;
            }
        if (list.empty())
            pairs.erase(it);
    }

    table all;
    hash_table<con_pair, std::vector<R*>> pairs;
};
