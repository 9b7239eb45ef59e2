// dns_refresh.h: the DNS refresher: the names whose answers the driver has
// seen are looked up again, bypassing the system's cache, shortly before
// their records run out, so that fresh answers pass the driver; names
// unused for 48 hours are dropped, and the list survives restarts in the
// section "dns_hosts" of global.ini.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/ini/cached_ini.h"
#include "common/timer/thread_obj.h"

namespace velkond {

struct dns_name_record {
    int64_t next_lookup = 0;     // C time the last lookup's record runs out; 0 for a new name
    int32_t short_ttl = 0;       // lookups in a row with a TTL of 60 s or less; 3 on a failure
    int64_t last_seen = 0;       // C time the name was last known in use
    uint32_t lookups = 0;        // own lookups since the driver's list was last read
};

class dns_refresh_t : public cl::thread_obj {
public:
    void run() override;

    // Key: one character whose code is the record type (1 or 28), then the name.
    std::map<std::u16string, dns_name_record> names;
    int32_t refresh_counter = 0;
    uint32_t period = 5;          // seconds between the starts of two refreshes
    bool names_wanted = true;

    // What the refresher asks of the world, replaceable by tests: a text
    // command to the driver (false when it failed), a lookup (the TTL of the
    // first record, false on failure), the state of the system's DNS cache
    // service (-1 when the query failed) and the C time.
    std::function<bool(std::u16string_view command, std::u16string& reply)> command;
    std::function<bool(std::u16string_view name, uint16_t type, uint32_t& ttl)> lookup;
    std::function<int32_t()> cache_service_state;
    std::function<int64_t()> now;

    dns_refresh_t();
    // The thread was asked to stop (lookups end between two names).
    bool stopping() { return stop_requested(); }
};

// Splits at commas, trims blanks at both ends of each field, skips empty ones.
void split_list(std::u16string_view text, std::vector<std::u16string_view>& out);
// 1 to 253 characters, each an ASCII letter, digit, "-" or ".".
bool valid_host_name(std::u16string_view name);

void send_dns_names(dns_refresh_t& r, int64_t t);
void dns_lookup(dns_refresh_t& r, const std::u16string& key);
// The saved names from "dns_hosts" into the table.
void dns_load(dns_refresh_t& r, cl::cached_ini& ini);
// The names worth keeping (types 1 and 28, seen within 48 hours, not given
// up) as the new section "dns_hosts".
void dns_save(dns_refresh_t& r, cl::cached_ini& ini, int64_t now);

dns_refresh_t& dns_refresher();
void dns_start();
void dns_stop();

}  // namespace velkond
