// node_cache.h: per-thread caches of freed objects of one type, over one
// depot that the threads share, for the objects of the packet path (MDLs,
// buffer lists) that come and go once per packet.
#pragma once

#include <cstddef>
#include <mutex>
#include <new>
#include <vector>

#include "platform/nt/lookaside.h"   // NT_LOOKASIDE_POISON and the sanitizer's interface

namespace ndis {

// Each thread keeps the objects it frees for its next allocations, without
// a lock: the general allocator's locks and bookkeeping cost more than the
// object's own work. A list is often allocated on one thread and freed on
// another (a packet sent by the protocol is completed by a worker), so a
// thread whose cache is full hands half of it to the depot, and a thread
// whose cache is empty takes a batch from there: one lock per batch. What a
// thread keeps at its end goes to the depot.
//
// Traits says how its type is kept:
//   static void poison(T*), unpoison(T*): for the address sanitizer while
//     kept, so that a use after the free is still caught;
//   static constexpr size_t depot_max: objects the depot holds at most
//     (beyond it they are deleted); unbounded keeps the type's memory with
//     the caches for the whole run, so that a freed object stays readable.
template <class T, class Traits>
class node_cache {
public:
    // A kept object (unpoisoned, as it was left), or null.
    static T* take()
    {
        local& l = mine();
        if (l.count == 0 && !l.refill())
            return nullptr;
        T* n = l.kept[--l.count];
        Traits::unpoison(n);
        return n;
    }

    // Keeps n (poisoned), or deletes it when the depot is full.
    static void give(T* n)
    {
        Traits::poison(n);
        local& l = mine();
        if (l.count == capacity)
            l.spill(batch);
        l.kept[l.count++] = n;
    }

    // Kept at most by one thread, and moved to and from the depot at once.
    static constexpr size_t capacity = 256, batch = capacity / 2;

private:
    struct depot {
        std::mutex lock;
        std::vector<T*> nodes;   // outside the nodes: the poison covers them whole
    };
    // Never destroyed: threads that end after the statics still hand their
    // objects back.
    static depot& shared()
    {
        static depot* d = new depot;
        return *d;
    }

    struct local {
        local() = default;
        local(const local&) = delete;
        local& operator=(const local&) = delete;
        ~local() { spill(count); }

        // Takes a batch from the depot; false when it has none.
        bool refill()
        {
            depot& d = shared();
            std::lock_guard<std::mutex> g(d.lock);
            const size_t n = d.nodes.size() < batch ? d.nodes.size() : batch;
            for (size_t i = 0; i < n; ++i)
                kept[count++] = d.nodes[d.nodes.size() - n + i];
            d.nodes.resize(d.nodes.size() - n);
            return n != 0;
        }

        // Hands the n longest kept objects to the depot (the recent ones
        // are the likelier in the processor's cache); what it has no room
        // for is deleted.
        void spill(size_t n)
        {
            size_t moved = 0;
            {
                depot& d = shared();
                std::lock_guard<std::mutex> g(d.lock);
                if (d.nodes.size() < Traits::depot_max) {
                    moved = Traits::depot_max - d.nodes.size() < n ? Traits::depot_max - d.nodes.size() : n;
                    d.nodes.insert(d.nodes.end(), kept, kept + moved);
                }
            }
            for (size_t i = moved; i < n; ++i) {
                Traits::unpoison(kept[i]);
                delete kept[i];
            }
            count -= n;
            for (size_t i = 0; i < count; ++i)
                kept[i] = kept[n + i];
        }

        T* kept[capacity];
        size_t count = 0;
    };
    static local& mine()
    {
        thread_local local l;
        return l;
    }
};

// Poisons or unpoisons an object's bytes for the address sanitizer (nothing
// without it).
inline void poison_bytes(const void* p, size_t n)
{
#ifdef NT_LOOKASIDE_POISON
    ASAN_POISON_MEMORY_REGION(p, n);
#else
    (void)p;
    (void)n;
#endif
}
inline void unpoison_bytes(const void* p, size_t n)
{
#ifdef NT_LOOKASIDE_POISON
    ASAN_UNPOISON_MEMORY_REGION(p, n);
#else
    (void)p;
    (void)n;
#endif
}

// Traits of a type kept whole: poisoned whole while kept, at most
// DepotMax objects in the depot.
template <class T, size_t DepotMax>
struct whole_object_traits {
    static constexpr size_t depot_max = DepotMax;
    static void poison(T* n) { poison_bytes(n, sizeof *n); }
    static void unpoison(T* n) { unpoison_bytes(n, sizeof *n); }
};

// The MDLs of the stand-in's allocations and of the adapters' edges share
// one cache; a thread's MDLs beyond the depot's bound go back to the heap.
struct mdl;
using mdl_cache = node_cache<mdl, whole_object_traits<mdl, 4096>>;

}  // namespace ndis
