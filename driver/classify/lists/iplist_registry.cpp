// iplist_registry.cpp: the registry of named IP lists with their reference
// counts and active flags, the home network, and the lookups and listings.
#include "driver/classify/lists/iplist_registry.h"

#include <cstring>

#include "common/format/format.h"
#include "common/format/tformat.h"
#include "common/ini/cached_ini.h"
#include "common/trace/tracer.h"
#include "driver/control/driver_statics.h"
#include "driver/control/global_settings_standin.h"

namespace {
// The settings-changed notification of a port's chain: its scheduler
// releases its filters and parses them again.
constexpr int notify_settings_reloaded = 6;

// Lists that came out of the registry, freed after its lock is released.
using free_list = std::vector<iplist*>;

void free_all(free_list& doomed)
{
    for (iplist* list : doomed)
        delete list;
    doomed.clear();
}

// Moves the inactive, unreferenced lists of one sequence to doomed.
void collect_unused(std::vector<iplist*>& sequence, free_list& doomed)
{
    // A replaced list that is still referenced stays in its sequence, and a later install of the
    // same name or a purge picks it up once its count is zero.
    std::erase_if(sequence, [&](iplist* list) {
        if (list->active || list->refcount != 0)
            return false;
        doomed.push_back(list);
        return true;
    });
}

void reload_ini(cl::cached_ini* ini)
{
    if (ini)
        ini->reload_locked();
}

iplist_registry registry;
homenet_ranges home;
}  // namespace

void iplist_registry::reread(cl::tracer* reply, cl::cached_ini* settings, cl::cached_ini* user,
                             std::u16string_view data_dir)
{
    // Both ini files are reloaded before either is read. The file reading and sorting then work on
    // a private map, so the registry's lock is taken only for the final install.
    reload_ini(settings);
    reload_ini(user);
    iplist_map fresh;
    if (settings)
        iplist_read_files(reply, *settings, fresh, data_dir);
    if (user)
        iplist_read_files(reply, *user, fresh, data_dir);
    // Optimising has to come before install: afterwards the lists are visible to lookups that take
    // no lock and rely on sorted, unchanging ranges.
    for (auto& [name, list] : fresh) {
        iplist_optimize(reply, name, list->ranges.v4);
        iplist_optimize_v6(reply, name, list->ranges.v6);
    }
    install(std::move(fresh));
}

void iplist_registry::install(iplist_map&& fresh)
{
    free_list doomed;
    {
        cl::mutex_auto guard(&lock);
        // Every present version is retired, including those of names that the new load lacks, so
        // such a name can no longer be acquired. Lists under those names are not collected here
        // and wait for a purge.
        for (auto& [name, sequence] : lists)
            for (iplist* list : sequence)
                list->active = false;
        for (auto& [name, list] : fresh) {
            list->active = true;
            list->refcount = 0;
            std::vector<iplist*>& sequence = lists[name];
            // Ownership passes from the map to the registry's raw pointer. The new list has a zero
            // count but is already active, so the collection that follows spares it and takes only
            // older, unreferenced versions.
            sequence.push_back(list.release());
            collect_unused(sequence, doomed);
        }
    }
    free_all(doomed);
}

iplist* iplist_registry::acquire(std::u16string_view name)
{
    cl::mutex_auto guard(&lock);
    auto it = lists.find(name);
    if (it == lists.end())
        return nullptr;
    // Install retires all older versions before adding one, so a name has at most one active list
    // and the first one found decides.
    for (iplist* list : it->second) {
        if (!list->active)
            continue;
        // An active list without IPv4 ranges is treated like an unknown name: null is returned and
        // no reference is taken.
        if (list->ranges.v4.empty())
            return nullptr;
        ++list->refcount;
        return list;
    }
    return nullptr;
}

// Dropping the last reference frees nothing; a retired list stays in memory until a purge or an
// install of its name. Null is accepted.
void iplist_registry::release(iplist* list)
{
    if (!list)
        return;
    cl::mutex_auto guard(&lock);
    // Keeps a surplus release from wrapping the count to its maximum, which would stop the list
    // from ever being collected.
    if (list->refcount)
        --list->refcount;
}

// Frees the retired lists that nothing references. Their names stay in the map, so print may show
// a name with no list under it.
void iplist_registry::purge()
{
    free_list doomed;
    {
        cl::mutex_auto guard(&lock);
        for (auto& [name, sequence] : lists)
            collect_unused(sequence, doomed);
    }
    free_all(doomed);
}

void iplist_registry::print(cl::tracer* reply)
{
    // The text is built under the lock and written after it is released, so the lock is not held
    // during output. The entry counts cover IPv4 ranges only.
    std::string text;
    {
        cl::mutex_auto guard(&lock);
        if (lists.empty())
            text = "no iplists loaded.\n";
        for (const auto& [name, sequence] : lists) {
            cl::format_append(text, "%?: \n", name);
            for (const iplist* list : sequence)
                cl::format_append(text, "  %p, active %?, refcnt %?, %? entries\n", static_cast<const void*>(list),
                                  list->active ? 1 : 0, list->refcount, list->ranges.v4.size());
        }
    }
    cl::trace_write(reply, text);
}

// Frees every list whatever its reference count, so pointers from acquire must not be used after
// this.
void iplist_registry::destroy()
{
    free_list doomed;
    {
        cl::mutex_auto guard(&lock);
        for (auto& [name, sequence] : lists)
            doomed.insert(doomed.end(), sequence.begin(), sequence.end());
        lists.clear();
    }
    free_all(doomed);
}

void homenet_ranges::install(ip_ranges&& fresh)
{
    // The sorting is done on the caller's set before locking; under the lock there is only a swap,
    // so lookups wait briefly at most.
    iplist_optimize(nullptr, u"homenet", fresh.v4);
    iplist_optimize_v6(nullptr, u"homenet", fresh.v6);
    {
        cl::mutex_auto guard(&lock);
        std::swap(ranges, fresh);
    }
    // fresh now holds the old ranges; its owner frees them outside the lock.
}

bool homenet_ranges::contains(const cl::dual_ip_adr& address)
{
    // The lock is held for the whole search because an install may swap the ranges at any time and
    // there is no reference count to keep the old ones alive.
    cl::mutex_auto guard(&lock);
    if (address.is_ipv4())
        return ranges_contain(ranges.v4, ipv4_number(address.ipv4()));
    return ranges_contain(ranges.v6, ipv6_number_of(address.ipv6()));
}

void homenet_ranges::print(cl::tracer* reply)
{
    std::string text;
    {
        cl::mutex_auto guard(&lock);
        for (const ipv4_range& r : ranges.v4)
            cl::format_append(text, "%? - %?\n", ipv4_from_number(r.start), ipv4_from_number(r.end));
        for (const ipv6_range& r : ranges.v6)
            cl::format_append(text, "%? - %?\n", ipv6_from_number(r.start), ipv6_from_number(r.end));
    }
    cl::trace_write(reply, text);
}

std::pair<size_t, size_t> homenet_ranges::counts()
{
    // Both sizes are taken under one lock, so they belong to the same installed set.
    cl::mutex_auto guard(&lock);
    return {ranges.v4.size(), ranges.v6.size()};
}

iplist_registry& the_iplist_registry()
{
    return registry;
}

homenet_ranges& the_homenet()
{
    return home;
}

void iplists_reread(cl::tracer* reply)
{
    // Without a data directory the prefix is empty and relative file names are used as written.
    std::u16string* dir = program_data_dir();
    registry.reread(reply, settings_ini(), user_ini(), dir ? *dir : std::u16string());
}

bool iplists_reload(cl::tracer* reply)
{
    // The new lists must be installed before the notification, so that filters parsed again
    // acquire them and not the retired ones.
    iplists_reread(reply);
    clients_notify_all(notify_settings_reloaded, 0);
    return true;
}

iplist* iplist_acquire(std::u16string_view name)
{
    return registry.acquire(name);
}

void iplist_release(iplist* list)
{
    registry.release(list);
}

void iplists_purge()
{
    registry.purge();
}

void iplists_print(cl::tracer* reply)
{
    registry.print(reply);
}

void iplists_destroy()
{
    registry.destroy();
}

// No lock is taken: the ranges do not change once installed, and the caller's reference keeps the
// list from being collected. A null list contains nothing.
bool iplist_contains_v4(const iplist* list, const cl::ip_adr& address)
{
    return list && ranges_contain(list->ranges.v4, ipv4_number(address));
}

bool iplist_contains_v4(const iplist* list, uint32_t address_network_order)
{
    cl::ip_adr a;
    // In network order the bytes already lie in memory as the address has them, so copying them is
    // right on hosts of either byte order.
    std::memcpy(a.b.data(), &address_network_order, sizeof address_network_order);
    return iplist_contains_v4(list, a);
}

bool iplist_contains_v6(const iplist* list, const cl::ipv6_adr& address)
{
    return list && ranges_contain(list->ranges.v6, ipv6_number_of(address));
}

void homenet_load()
{
    // With no settings ini the set stays empty and is still installed, which clears the previous
    // home network.
    ip_ranges fresh;
    if (cl::cached_ini* settings = settings_ini())
        homenet_section_read(*settings, u"homenet", fresh.v4, fresh.v6);
    home.install(std::move(fresh));
    // Read back after install, so the message gives the numbers left after merging.
    auto [v4, v6] = home.counts();
    cl::trace_format(&cl::msg_tracer, "homenet read: %? IPv4 and %? IPv6 entries\n", v4, v6);
}

bool homenet_contains(const cl::dual_ip_adr& address)
{
    return home.contains(address);
}

void homenet_print(cl::tracer* reply)
{
    home.print(reply);
}

uint32_t iplist_registry::in_use_v4_count()
{
    cl::mutex_auto guard(&lock);
    uint32_t n = 0;
    for (const auto& [name, versions] : lists)
        for (const iplist* l : versions)
            n += l->active && l->refcount > 0 && !l->ranges.v4.empty();
    return n;
}
