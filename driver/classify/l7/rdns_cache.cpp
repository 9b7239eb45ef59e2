// rdns_cache.cpp: the DNS name cache with its limit and its expiry sweep.
#include "driver/classify/l7/rdns_cache.h"

#include "common/time/tick.h"

// Keeps a bounded map from address to name together with a list of the same addresses, ordered by
// their latest insert, both under one lock. Each map entry holds the iterator of its list node, so
// a refresh or a removal needs no search; the two containers must change together. Lookups ignore
// the expiry, and a timer removes what has run out.
void rdns_cache_insert(rdns_cache& cache, const rdns_address& address, const std::string& name, uint64_t expiry)
{
    cl::mutex_auto guard(&cache.lock);
    auto at = cache.entries.find(address);
    if (at == cache.entries.end()) {
        if (cache.entries.size() >= rdns_cache::max_entries) {
            // The map entry goes first because its key is read from the list node that the next
            // line destroys.
            cache.entries.erase(cache.by_age.front());
            cache.by_age.pop_front();
        }
        at = cache.entries.emplace(address, rdns_cache::entry{}).first;
        at->second.age = cache.by_age.insert(cache.by_age.end(), address);
    } else {
        // Splicing relinks the node without invalidating iterators, so the stored age stays good.
        cache.by_age.splice(cache.by_age.end(), cache.by_age, at->second.age);
    }
    at->second.name = name;
    at->second.expiry = expiry;
}

std::string rdns_cache_lookup(rdns_cache& cache, const rdns_address& address)
{
    cl::mutex_auto guard(&cache.lock);
    auto at = cache.entries.find(address);
    // The name is returned as a copy made under the lock, since a sweep may erase the entry right
    // after.
    return at == cache.entries.end() ? std::string() : at->second.name;
}

void rdns_cache_expire(rdns_cache& cache, uint64_t now)
{
    cl::mutex_auto guard(&cache.lock);
    for (auto at = cache.entries.begin(); at != cache.entries.end();) {
        if (at->second.expiry < now) {
            // The list node must go before the map entry, which holds the iterator to it.
            cache.by_age.erase(at->second.age);
            at = cache.entries.erase(at);
        } else {
            ++at;
        }
    }
}

size_t rdns_cache_size(rdns_cache& cache)
{
    cl::mutex_auto guard(&cache.lock);
    return cache.entries.size();
}

rdns_cache& the_rdns_cache()
{
    static rdns_cache cache;
    return cache;
}

std::string dns_name_lookup(const rdns_address& address)
{
    return rdns_cache_lookup(the_rdns_cache(), address);
}

void rdns_cache_start_sweep(cl::base_timer* timer)
{
    cl::add_timer(timer, &the_rdns_cache().sweep, [] { rdns_cache_expire(the_rdns_cache(), cl::tick_ms()); },
                  rdns_cache::sweep_ms, 0);
}

void rdns_cache_stop_sweep()
{
    cl::cancel_timer(&the_rdns_cache().sweep, true);
}
