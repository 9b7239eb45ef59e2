// connection_eval.cpp: the connection evaluation that completes each routing
// run and sends the table and the live interfaces to the driver.
#include "dll/service/connection_eval.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "common/format/format.h"
#include "common/format/tformat.h"
#include "common/ini/ini_line.h"
#include "common/text/char_class.h"
#include "common/trace/tracer.h"
#include "dll/service/driver_link.h"
#include "dll/service/service_globals.h"
#include "dll/service/wan_arp.h"
#include "platform/net/if_tables.h"
#include "platform/win32/sync/win_error.h"

namespace velkond {

namespace {

// Decides which routes of a table the driver gets, under which names, and sends the result.
// Settings are loaded from the ini file, each valid LAN entry is marked stale, and each interface
// row is then matched with its routes, which clears the mark on the entries in use. LAN routes
// left unaccepted are erased, duplicate names are made distinct, and WAN routes are named and
// probed. The table is changed in place, and the steps depend on this order: erasing needs the
// acceptance flags, and the names are compared only among the routes that stay.
constexpr uint32_t interface_list_code = 0x8000200c;
constexpr size_t max_name = 255;
constexpr size_t max_key = 1024;   // longer keys are not ours: traced and left alone
// The bit lies just above the two bits of a setting, so marking does not disturb it: 2 becomes 6,
// and 6 & 3 is 2 again.
constexpr uint32_t stale_bit = 4;

// Types treated as LAN outright. evaluate_connections lets 71, 243 and 244 through as well, but of
// these only 71 shares the hardware test for virtual adapters.
bool lan_type(uint32_t t) { return t == 6 || t == 9 || t == 15 || t == 26 || t == 53 || t == 55 || t == 62; }

// Bytes from 0x80 up count as letters, so non-ASCII text touching a word is taken as part of it.
bool alnum(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace

// The search is case-sensitive. "My VPN Adapter" and "VPN-1" match, while "MyVPN Adapter" does
// not, because a letter stands directly before the word.
bool vpn_word(const std::string& description)
{
    const size_t at = description.find("VPN");
    if (at == std::string::npos)
        return false;
    const bool before = at > 0 && alnum(description[at - 1]);
    const bool after = at + 3 < description.size() && alnum(description[at + 3]);
    return !before && !after;
}

namespace {

cl::eth_adr family_router_mac(const route_info_record& r) { return r.is_ipv6 ? r.router_mac_v6 : r.router_mac; }

cl::dual_ip_adr family_router(const route_info_record& r)
{
    return r.is_ipv6 ? cl::dual_ip_adr::from(r.router_ip_v6) : cl::dual_ip_adr::from(r.router_ip);
}

bool router_known(const route_info_record& r)
{
    return family_router_mac(r) != cl::eth_adr{} && !family_router(r).is_zero() &&
           !(family_router(r).is_ipv4() && family_router(r).ipv4() == cl::ip_adr{});
}

cl::guid guid_of(const route_info_record& r)
{
    cl::guid g;
    std::memcpy(&g, r.guid, sizeof g);
    return g;
}

// The array is zeroed before the copy because record_name reads up to the first zero; a shorter
// name would otherwise keep the end of the old one. Each UTF-16 unit takes two bytes.
void set_name(route_info_record& r, std::u16string_view name)
{
    std::memset(r.name, 0, sizeof r.name);
    const size_t n = std::min(name.size(), max_name);
    std::memcpy(r.name, name.data(), n * 2);
}

std::u16string record_name(const route_info_record& r) { return std::u16string(r.name); }

bool malformed_key(std::u16string_view key)
{
    if (key.empty() || key.size() > max_key)
        return true;
    return std::any_of(key.begin(), key.end(), [](char16_t c) { return c < 0x20; });
}

void send_interface_list(const std::vector<iphlp::mib_ifrow>& rows)
{
    // A failed interface query arrives here as an empty list, so nothing is sent then. If there
    // are rows but none has status 3 to 5, the call still goes out, with length 0.
    if (rows.empty() || !the_driver().is_open())
        return;
    std::vector<uint32_t> indexes;
    for (const iphlp::mib_ifrow& row : rows)
        if (row.oper_status >= 3 && row.oper_status <= 5)
            indexes.push_back(row.index);
    uint32_t out = 0;
    if (!the_driver().ioctl(interface_list_code, indexes.data(), uint32_t(indexes.size() * 4), nullptr, 0, &out))
        cl::trace_format(&cl::msg_tracer, "Error setting interface list (%?)\n", win::get_last_error());
}

}  // namespace

bool parse_connection_value(std::u16string_view text, uint32_t& out)
{
    // Ten digits are enough for 4294967295, and the limit keeps the 64-bit sum from overflowing.
    // Leading zeros count: eleven digits are refused even when the number is small.
    if (text.empty() || text.size() > 10)
        return false;
    uint64_t v = 0;
    for (char16_t c : text) {
        if (c < u'0' || c > u'9')
            return false;
        v = v * 10 + uint32_t(c - u'0');
    }
    // Ten digits can still be too large, as 4294967296 is. The output is written only on success,
    // so callers keep their earlier value on failure.
    if (v > 0xFFFFFFFF)
        return false;
    out = uint32_t(v);
    return true;
}

std::u16string connection_name(std::u16string_view description)
{
    std::u16string clean(description);
    // The replacement comes before the blanks are collapsed, so that blanks it creates next to
    // existing ones are merged too. The cut to the maximum length comes last.
    for (char16_t& c : clean)
        if (c < 0x20 || c == u'=')
            c = u' ';
    std::u16string name = cl::collapse_spaces_w(clean);
    if (name.size() > max_name)
        name.resize(max_name);
    return name;
}

std::u16string connection_key(std::u16string_view name)
{
    std::u16string key = cl::collapse_spaces_w(name);
    // The key ";x" becomes "%3Bx". Lookups must go through this same function, or they would miss
    // the stored key.
    if (!key.empty() && key.front() == u';')
        key.replace(0, 1, u"%3B");
    return key;
}

std::u16string connection_setting_text(uint32_t setting)
{
    switch (setting) {
    case 0: return u"auto";
    case 1: return u"no";
    case 2: return u"yes";
    default: return cl::format(u"%?", setting);
    }
}

uint32_t lookup_connection_setting(std::u16string_view section, const std::u16string& name,
                                   const std::u16string& suffix, const std::vector<std::u16string>& keys,
                                   const std::vector<std::u16string>& values)
{
    // The first entry with the key decides, and the index is held within both lists in case their
    // lengths differ.
    auto find = [&](const std::u16string& key, uint32_t& value) {
        for (size_t i = 0; i < keys.size() && i < values.size(); ++i)
            if (keys[i] == key)
                return parse_connection_value(values[i], value);
        return false;
    };
    uint32_t value = 0;
    const std::u16string key = connection_key(name + suffix);
    // The bare name is tried only when there is a suffix; without one it would be the same key
    // again.
    if (!find(key, value) && !(suffix.size() && find(connection_key(name), value)))
        value = 0;
    // Drops the stale bit and anything above it: a stored 6 gives 2. Writing under the full key
    // copies a choice made for the bare name to this router, where the next run finds it directly.
    const uint32_t setting = value & 3;
    globals().global_ini.put_string(section, key, cl::format(u"%?", setting), true);
    return setting;
}

void evaluate_connections(route_table& table)
{
    service_globals& g = globals();
    std::vector<iphlp::mib_ifrow> rows;
    // Without rows no route is accepted in the loop below, so only WAN routes and those already
    // accepted survive the later erase.
    if (iphlp::get_if_table(rows) != iphlp::no_error)
        rows.clear();
    g.global_ini.reload_locked();

    std::vector<std::u16string> keys, values;
    g.global_ini.get_keys_values(u"LAN_connections", keys, values);
    std::vector<std::u16string> good_keys, good_values;
    for (size_t i = 0; i < keys.size() && i < values.size(); ++i) {
        uint32_t v = 0;
        if (malformed_key(keys[i]) || !parse_connection_value(values[i], v)) {
            cl::trace_write_w(&cl::msg_tracer, cl::format(u"LAN_connections: malformed entry '%?' skipped\n",
                             keys[i].substr(0, 80)));
            continue;
        }
        // Every valid entry is marked first, and each lookup below rewrites its key without the
        // mark. An entry that still has the bit after the run was not written by a lookup. The
        // lists keep the values as read, so the lookups do not depend on the marking.
        g.global_ini.put_string(u"LAN_connections", keys[i], cl::format(u"%?", v | stale_bit), true);
        good_keys.push_back(keys[i]);
        good_values.push_back(values[i]);
    }

    for (const iphlp::mib_ifrow& row : rows) {
        std::u16string wide_description(row.description.begin(), row.description.end());
        const std::u16string name = connection_name(wide_description);
        bool is_virtual = vpn_word(row.description);
        iphlp::mib_if_row2 entry;
        entry.interface_index = row.index;
        const bool have_entry = iphlp::get_if_entry2(entry) == iphlp::no_error;
        if (have_entry && (entry.interface_and_oper_status_flags & iphlp::if_flag_filter_interface))
            continue;
        // An adapter of these types without the hardware flag, or without a readable entry, is
        // virtual. This sets the flag and the trace text but does not keep the route from being
        // accepted.
        if ((lan_type(row.type) || row.type == 71) &&
            (!have_entry || !(entry.interface_and_oper_status_flags & iphlp::if_flag_hardware_interface)))
            is_virtual = true;
        cl::trace_write_w(&cl::msg_tracer, cl::format(u"Interface %#x %?, type=%? %?%?\n", row.index, wide_description, row.type,
                         cl::format(u"(tun=%? med=%? phys=%? acc=%? flag=%x op=%? medcon=%? con=%?)",
                                    entry.tunnel_type, entry.media_type, entry.physical_medium_type,
                                    entry.access_type, uint32_t(entry.interface_and_oper_status_flags),
                                    entry.oper_status, entry.media_connect_state, entry.connection_type),
                         is_virtual ? u" (virtual)" : u""));
        if (!lan_type(row.type) && row.type != 71 && row.type != 243 && row.type != 244)
            continue;
        bool used = false;
        // One interface can carry several routes, for instance one per router or address family.
        // Each gets its own lookup, so the loop does not stop at the first match.
        for (route_info_record& r : table) {
            if (r.if_index != row.index)
                continue;
            used = true;
            r.is_virtual = is_virtual;
            // The router's MAC and address make the key specific to a network: the same adapter
            // behind two routers holds two settings. With an unknown router the bare name is the
            // key.
            const std::u16string suffix =
                router_known(r) ? cl::format(u" $#MAC %?, IP %?", family_router_mac(r), family_router(r))
                                : std::u16string();
            const uint32_t setting = lookup_connection_setting(u"LAN_connections", name, suffix, good_keys,
                                                               good_values);
            // Only setting 1 withholds the name and the acceptance; 0, 2 and 3 all accept.
            if (setting != 1) {
                set_name(r, name);
                r.accepted = 1;
            }
            cl::trace_write_w(&cl::msg_tracer, cl::format(u"route through iface %?, next hop %?, mac=%?, guid %? is set to TS %?%?\n",
                             r.own_mac, family_router(r), family_router_mac(r), guid_of(r),
                             connection_setting_text(setting), is_virtual ? u" (virtual)" : u""));
        }
        // An adapter without routes is still looked up, which adds a missing entry with 0 and
        // takes the stale mark off an existing one.
        if (!used)
            lookup_connection_setting(u"LAN_connections", name, std::u16string(), good_keys, good_values);
    }
    g.global_ini.flush();

    std::erase_if(table, [](const route_info_record& r) {
        if (r.is_wan || r.accepted)
            return false;
        cl::trace_format(&cl::msg_tracer, "no route for: iface %?, next hop %?, mac=%?, guid %?\n", r.own_mac,
                         family_router(r), family_router_mac(r), guid_of(r));
        return true;
    });

    // Names are counted before any is changed, so all holders of a shared name get their router's
    // MAC appended, not just the later ones.
    std::map<std::u16string, uint32_t> names;
    for (const route_info_record& r : table)
        ++names[record_name(r)];
    for (route_info_record& r : table)
        if (names[record_name(r)] > 1)
            set_name(r, cl::format(u"%? %?", record_name(r), family_router_mac(r)));

    // An empty table is sent too, as a null pointer with length 0, instead of leaving without a
    // word to the driver.
    if (table.empty()) {
        send_route_info(nullptr, 0);
        send_interface_list(rows);
        return;
    }

    bool named_wan = false;
    uint32_t successes = 0;
    for (route_info_record& r : table) {
        if (!r.is_wan)
            continue;
        iphlp::mib_if_row2 entry;
        entry.interface_index = r.if_index;
        std::u16string name;
        if (iphlp::get_if_entry2(entry) == iphlp::no_error)
            name = connection_name(entry.alias);
        if (name.empty())
            continue;
        named_wan = true;
        std::u16string value;
        int32_t s = 0;
        const std::u16string key = connection_key(name);
        // A missing entry and one that does not parse both give 0, which leads to shaping.
        if (g.global_ini.get_string_fresh(u"WAN_connections", key, value)) {
            uint32_t v = 0;
            s = parse_connection_value(value, v) ? int32_t(v) : 0;
        }
        // Any value but 1 means shaping. The entry is written back as 1 or 2, so a stored 0 or 6
        // becomes 2.
        const bool shape = s != 1;
        g.global_ini.put_string(u"WAN_connections", key, shape ? u"2" : u"1", true);
        if (r.is_ipv6 ? answer_wan_arp_v6(r, name, shape) : answer_wan_arp_v4(r, name, shape))
            ++successes;
    }
    // Signals only when at least one WAN route had a name and no probe succeeded. The table is
    // sent below in either case.
    if (named_wan && !successes) {
        cl::trace_write(&cl::msg_tracer, "All wanarps failed, WAN connection cannot be created!\n");
        the_driver().signal("set_no_ping");
    }
    send_route_info(table.data(), uint32_t(table.size() * sizeof(route_info_record)));
    send_interface_list(rows);
}

}  // namespace velkond
