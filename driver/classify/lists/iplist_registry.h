// iplist_registry.h: the named IP lists that filter conditions hold by
// reference across reloads, the home network ranges, and their lookups and
// listings.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/address/address.h"
#include "common/sync/mutex_auto.h"
#include "driver/classify/lists/iplist_files.h"

namespace cl {
class cached_ini;
class tracer;
}

// Lists by name, each name with its list objects oldest first: the active
// one made by the latest load and older ones that conditions still hold.
class iplist_registry {
public:
    iplist_registry() = default;
    ~iplist_registry() { destroy(); }
    iplist_registry(const iplist_registry&) = delete;
    iplist_registry& operator=(const iplist_registry&) = delete;

    // Rereads every list from the [iplist] sections of the two ini files
    // (each reloaded from disk first; either may be null), reports to reply.
    void reread(cl::tracer* reply, cl::cached_ini* settings, cl::cached_ini* user, std::u16string_view data_dir);
    // Installs lists built off-line: every list held so far becomes inactive,
    // each new one is appended to its name, and the inactive unreferenced
    // lists of those names are freed.
    void install(iplist_map&& fresh);
    // The active list of the name when it holds an IPv4 range, with one more
    // reference; null otherwise.
    iplist* acquire(std::u16string_view name);
    void release(iplist* list);
    // Frees every inactive list that no condition holds.
    void purge();
    // "showiplists".
    void print(cl::tracer* reply);
    // Versions of every name that are active, held by a condition and hold
    // an IPv4 range (the usage report's "iplists").
    uint32_t in_use_v4_count();
    void destroy();

private:
    cl::lock_type lock{};   // the map, the sequences, refcount and active of every list
    std::map<std::u16string, std::vector<iplist*>, std::less<>> lists;
};

// The home network: its ranges, swapped whole under its own lock.
class homenet_ranges {
public:
    // Optimises the ranges (no report) and installs them.
    void install(ip_ranges&& ranges);
    // IPv4-mapped addresses are looked up among the IPv4 ranges, any other
    // among the IPv6 ranges.
    bool contains(const cl::dual_ip_adr& address);
    // "showhomenet": "%? - %?\n" per range, IPv4 first.
    void print(cl::tracer* reply);
    // Counts of the installed ranges (IPv4, IPv6).
    std::pair<size_t, size_t> counts();

private:
    cl::lock_type lock{};
    ip_ranges ranges;
};

// The driver's one registry and home network, living from image load to
// unload.
iplist_registry& the_iplist_registry();
homenet_ranges& the_homenet();

// The operations on them. iplists_reload rereads the lists from settings.ini
// and user.ini and then has every port parse its filters again (taking fresh
// references); it returns true.
bool iplists_reload(cl::tracer* reply);
void iplists_reread(cl::tracer* reply);
iplist* iplist_acquire(std::u16string_view name);
void iplist_release(iplist* list);   // null: nothing
void iplists_purge();
void iplists_print(cl::tracer* reply);
void iplists_destroy();
// Address lookups of a held list; no lock (a held list never changes). A
// null list holds nothing. IPv4 in network byte order.
bool iplist_contains_v4(const iplist* list, const cl::ip_adr& address);
bool iplist_contains_v4(const iplist* list, uint32_t address_network_order);
bool iplist_contains_v6(const iplist* list, const cl::ipv6_adr& address);

// Reads [homenet] of settings.ini, installs it and traces the counts.
void homenet_load();
bool homenet_contains(const cl::dual_ip_adr& address);
void homenet_print(cl::tracer* reply);
