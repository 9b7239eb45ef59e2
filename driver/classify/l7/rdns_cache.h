// rdns_cache.h: the driver's DNS name cache: for addresses seen in DNS
// answers, the host name that was looked up, kept until its TTL runs out,
// so that connections can be shown under the name that led to them.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "common/sync/mutex_auto.h"
#include "common/timer/base_timer.h"

// A 16-byte address; IPv4 in the mapped form ::ffff:a.b.c.d, as connection
// records hold their remote address.
using rdns_address = std::array<uint8_t, 16>;

class rdns_cache {
public:
    static constexpr size_t max_entries = 10000;
    static constexpr uint64_t sweep_ms = 10000;

    struct entry {
        std::string name;
        uint64_t expiry = 0;   // ms since system start
        std::list<rdns_address>::iterator age;
    };

    // Ordered by the address as two unsigned 64-bit halves; std::array's
    // byte order gives the same order for big-endian halves.
    std::map<rdns_address, entry> entries;   // under lock
    std::list<rdns_address> by_age;           // under lock; least recently answered first
    cl::lock_type lock{};
    cl::timer_handle sweep{nullptr};
};

// Sets the name and expiry of the address's entry, creating it. A full cache
// makes room by dropping the entry answered longest ago, so that a host that
// floods it with answers cannot keep new names out until its TTLs run out.
void rdns_cache_insert(rdns_cache& cache, const rdns_address& address, const std::string& name, uint64_t expiry);
// The name stored for exactly this address (expired or not), or empty.
std::string rdns_cache_lookup(rdns_cache& cache, const rdns_address& address);
// Removes every entry whose expiry is earlier than now.
void rdns_cache_expire(rdns_cache& cache, uint64_t now);
size_t rdns_cache_size(rdns_cache& cache);

// The driver's one cache.
rdns_cache& the_rdns_cache();
// The name for a connection's remote address from the driver's cache.
std::string dns_name_lookup(const rdns_address& address);
// Arms the sweep of the driver's cache on a timer, every 10000 ms against
// the tick clock; the stop cancels it and waits for a running sweep.
void rdns_cache_start_sweep(cl::base_timer* timer);
void rdns_cache_stop_sweep();
