// dns_refresh.cpp: the DNS refresher's thread, refreshes, lookups and the
// section "dns_hosts".
#include "dll/service/dns_refresh.h"

#include <algorithm>

#include "common/drvcall/text_command.h"
#include "common/format/format.h"
#include "common/text/number_scan.h"
#include "dll/service/driver_link.h"
#include "dll/service/service_globals.h"
#include "platform/net/dns_query.h"
#include "platform/nt/clock.h"
#include "platform/win32/service/service.h"

namespace velkond {

namespace {

constexpr int64_t expiry_seconds = 172800;
// The limit applies at the tenth-round clean-up, so the table may hold more names in between.
constexpr size_t max_names = 750;
constexpr uint32_t reply_limit = 102400;
// Reached either by three short TTLs in a row or at once by a failed lookup.
constexpr int32_t given_up = 3;
constexpr uint32_t service_running = 4;
constexpr char16_t section[] = u"dns_hosts";

bool is_blank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r'; }

// The type leads the key, so the A (1) and AAAA (28) records of one name are separate entries.
// Only the low 16 bits of the type are kept.
std::u16string key_of(uint32_t type, std::u16string_view name) { return std::u16string(1, char16_t(type)) + std::u16string(name); }

bool driver_text(std::u16string_view command, std::u16string& reply)
{
    return cl::string_ioctl_command(the_driver().get(), text_command_code, command, reply, reply_limit, false) == 0;
}

bool system_lookup(std::u16string_view name, uint16_t type, uint32_t& ttl)
{
    std::vector<win::dns_record> records;
    // An answer from the local cache would cause no traffic for the driver to see, hence the
    // bypass. A successful query without records counts as a failure too.
    if (win::dns_query_w(name, type, win::dns_query_bypass_cache, records) != 0 || records.empty())
        return false;
    ttl = records.front().ttl;
    return true;
}

// Returns -1 when the manager, the service or the query fails; send_dns_names then leaves its
// setting as it was.
int32_t dnscache_state()
{
    win::sc_handle manager = win::open_sc_manager_w(nullptr, nullptr, 0x0001);
    if (!manager)
        return -1;
    int32_t state = -1;
    if (win::sc_handle service = win::open_service_w(manager, u"dnscache", 0x0004)) {
        win::service_status status{};
        if (win::query_service_status(service, &status))
            state = int32_t(status.current_state);
        win::close_service_handle(service);
    }
    win::close_service_handle(manager);
    return state;
}

// System time counts 100 ns units from 1601; subtracting the 1970 offset and dividing by
// 10,000,000 gives whole seconds.
int64_t c_time()
{
    constexpr int64_t epoch_1970 = 116444736000000000;
    return (nt::system_time() - epoch_1970) / 10000000;
}

}  // namespace

dns_refresh_t::dns_refresh_t()
    : command(driver_text), lookup(system_lookup), cache_service_state(dnscache_state), now(c_time)
{
}

// The fields are views into text, which must outlive them. For "1, a.example ,5" the result is
// "1", "a.example" and "5".
void split_list(std::u16string_view text, std::vector<std::u16string_view>& out)
{
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(u',', start);
        if (end == std::u16string_view::npos)
            end = text.size();
        std::u16string_view field = text.substr(start, end - start);
        while (!field.empty() && is_blank(field.front()))
            field.remove_prefix(1);
        while (!field.empty() && is_blank(field.back()))
            field.remove_suffix(1);
        if (!field.empty())
            out.push_back(field);
        start = end + 1;
    }
}

// Neither "=" nor "," passes, so a name can be written as "name=type,time" by dns_save and split
// again by dns_load.
bool valid_host_name(std::u16string_view name)
{
    if (name.empty() || name.size() > 253)
        return false;
    return std::all_of(name.begin(), name.end(), [](char16_t c) {
        return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'-' ||
               c == u'.';
    });
}

void send_dns_names(dns_refresh_t& r, int64_t t)
{
    if (r.names_wanted) {
        std::u16string reply;
        // A failed command ends the round before the counter moves, so neither clean-up nor
        // lookups happen.
        if (!r.command(u"@dns_names", reply))
            return;
        std::vector<std::u16string_view> fields;
        split_list(reply, fields);
        // The reply is read in groups of three: type, name, count of answers. An incomplete last
        // group is ignored.
        for (size_t i = 0; i + 2 < fields.size(); i += 3) {
            if (!valid_host_name(fields[i + 1]))
                continue;
            const std::u16string key = key_of(cl::wsv_to_uint(fields[i], false), fields[i + 1]);
            auto [it, added] = r.names.try_emplace(key);
            if (added) {
                it->second.last_seen = t;
                continue;
            }
            // With one own lookup since the last reading, a count of 3 renews last_seen, while a
            // count of 1 does not; otherwise the refresher would keep its own names alive forever.
            if (cl::wsv_to_uint(fields[i + 2], false) > it->second.lookups)
                it->second.last_seen = t;   // more answers passed than the refresher caused
            it->second.lookups = 0;
        }
    }
    // Runs even while names_wanted is false, which is how the refresher can be switched on again.
    // At the default period of 5 s this is about every 50 s.
    if (++r.refresh_counter >= 10) {
        r.refresh_counter = 0;
        std::u16string reply;
        if (r.command(u"@gset store_dns_names", reply)) {
            const size_t eq = reply.find(u'=');
            if (eq != std::u16string::npos) {
                std::u16string_view value = std::u16string_view(reply).substr(eq + 1);
                while (!value.empty() && is_blank(value.front()))
                    value.remove_prefix(1);
                r.names_wanted = cl::wsv_to_int(value, false) != 0;
            }
        }
        if (r.names_wanted) {
            const int32_t state = r.cache_service_state();
            if (state >= 0)
                r.names_wanted = uint32_t(state) == service_running;
        }
        std::erase_if(r.names, [t](const auto& n) { return t - n.second.last_seen > expiry_seconds; });
        // The pairs sort by last_seen, so the longest unused names go first: of 760 names, the 10
        // oldest are erased.
        if (r.names.size() > max_names) {
            std::vector<std::pair<int64_t, std::u16string>> by_age;
            for (const auto& [key, rec] : r.names)
                by_age.emplace_back(rec.last_seen, key);
            std::sort(by_age.begin(), by_age.end());
            for (size_t i = 0; i < by_age.size() - max_names; ++i)
                r.names.erase(by_age[i].second);
        }
    }
    if (!r.names_wanted)
        return;
    std::vector<std::pair<int64_t, std::u16string>> due;
    // A new name has next_lookup 0 and is due at once. A record running out at 1300 becomes due
    // once t passes 1240.
    for (const auto& [key, rec] : r.names)
        if (rec.short_ttl < given_up && rec.next_lookup < t + 60)
            due.emplace_back(rec.next_lookup, key);
    std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [when, key] : due) {
        // Checked before each name because a lookup can block and the list may be long.
        if (r.stopping())
            return;
        dns_lookup(r, key);
    }
}

void dns_lookup(dns_refresh_t& r, const std::u16string& key)
{
    auto it = r.names.find(key);
    if (it == r.names.end())
        return;
    dns_name_record& rec = it->second;
    // Counted before the query, so a failed lookup is also taken into account when the driver's
    // count is next compared.
    ++rec.lookups;
    uint32_t ttl = 0;
    if (!r.lookup(std::u16string_view(key).substr(1), uint16_t(key[0]), ttl)) {
        // Nothing lowers this value while the record stays in the table, so the name is not looked
        // up again until it has been erased and listed anew.
        rec.short_ttl = given_up;
        return;
    }
    // A TTL of 60 s or less falls inside the 60 s lead and would make the name due almost every
    // round, so three in a row end its refreshing. One longer TTL resets the run.
    rec.short_ttl = ttl <= 60 ? rec.short_ttl + 1 : 0;
    // Reads the clock again, since earlier lookups in the round may have taken a while.
    rec.next_lookup = r.now() + ttl;
}

void dns_refresh_t::run()
{
    while (!the_driver().is_open())
        if (stop_event.wait_ms(100))
            return;
    while (!stop_requested()) {
        const int64_t t = now();
        send_dns_names(*this, t);
        // One wait for the rest of the period, which the stop event ends
        // early; a look at the clock every 100 ms woke the service ten
        // times a second for nothing.
        const int64_t end = t + period;
        // Each wait is capped at 3600 s so the milliseconds fit 32 bits. A round that outlasts the
        // period is followed by the next without a wait.
        for (int64_t left = end - now(); left > 0; left = end - now())
            if (stop_event.wait_ms(uint32_t(std::min<int64_t>(left, 3600) * 1000)))
                return;
    }
}

void dns_load(dns_refresh_t& r, cl::cached_ini& ini)
{
    cl::ini_key_values entries;
    {
        cl::mutex_auto guard(&ini.lock);
        ini.check_refresh(guard);
        ini.read_section_entries(section, entries);
    }
    for (const auto& [name, value] : entries) {
        std::vector<std::u16string_view> fields;
        split_list(value, fields);
        if (!valid_host_name(name) || fields.size() != 2)
            continue;
        dns_name_record& rec = r.names[key_of(cl::wsv_to_uint(fields[0], false), name)];
        // The fresh record has next_lookup 0, so a loaded name is due in the first round; only its
        // last_seen survives a restart.
        rec = dns_name_record{};
        rec.last_seen = cl::wsv_to_int(fields[1], false);
    }
}

void dns_save(dns_refresh_t& r, cl::cached_ini& ini, int64_t now)
{
    std::vector<std::u16string> lines;
    for (const auto& [key, rec] : r.names) {
        const uint32_t type = key[0];
        if (rec.short_ttl < given_up && now - rec.last_seen <= expiry_seconds && (type == 1 || type == 28))
            lines.push_back(cl::format(u"%?=%?,%?", std::u16string_view(key).substr(1), type, rec.last_seen));
    }
    ini.remove_section(section, false);
    ini.set_section(section, lines);
}

dns_refresh_t& dns_refresher()
{
    static dns_refresh_t refresher;
    return refresher;
}

void dns_start()
{
    dns_refresh_t& r = dns_refresher();
    cl::cached_ini& ini = globals().global_ini;
    // Loading comes before the thread starts because names has no lock of its own.
    dns_load(r, ini);
    r.start_thread();
}

void dns_stop()
{
    dns_refresh_t& r = dns_refresher();
    // Precedes the save because the thread changes names while dns_save walks through it.
    r.stop_thread(5000);
    dns_save(r, globals().global_ini, r.now());
}

}  // namespace velkond
