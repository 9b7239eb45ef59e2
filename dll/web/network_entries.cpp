// network_entries.cpp: the links of get_network_entries, WAN first, and the
// writes of set_network_entry into global.ini and data.ini.
#include "dll/web/network_entries.h"

#include <algorithm>
#include <deque>
#include <vector>

#include "common/ini/ini_line.h"
#include "common/net/dial_up.h"
#include "common/strutil/compare.h"
#include "common/text/convert.h"
#include "common/text/number_scan.h"
#include "common/text/utf8.h"
#include "dll/web/json_text.h"
#include "dll/web/util_handler.h"
#include "dll/web/web_server.h"

namespace web {

namespace {

// Lists the links that have carried traffic as a JSON array and stores the settings sent for one
// link. Both directions meet in the data.ini section name, "WAN-" plus the cleaned entry name or
// "Router-" plus the MAC text, so the two commands must build it alike. Listing takes names from
// the dial-up entries and from the LAN_connections keys of global.ini, drops links without volumes
// and appends the stored values. Storing gathers its changes first, checks them all, then writes
// and flushes.
constexpr const char16_t* no_mac = u"00-00-00-00-00-00";

bool is_space(char16_t c)
{
    return c == u' ' || (c >= u'\t' && c <= u'\r');
}

std::u16string trimmed(std::u16string_view text)
{
    std::size_t a = 0, b = text.size();
    while (a < b && is_space(text[a])) ++a;
    while (b > a && is_space(text[b - 1])) --b;
    return std::u16string(text.substr(a, b - a));
}

// NULs removed, trimmed, runs of two blanks made one.
std::u16string entry_name_of(std::u16string name)
{
    // NULs go first, so that blanks next to one are at the edge when the name is trimmed.
    std::erase(name, u'\0');
    name = trimmed(name);
    // Each pass removes one blank of the first pair: three blanks in a row take two passes. Tabs
    // inside the name stay.
    for (std::size_t at; (at = name.find(u"  ")) != std::u16string::npos;) name.erase(at, 1);
    return name;
}

bool in_any_case(const std::u16string& key)
{
    static const char16_t* const keys[] = {u"MaxTxAcked", u"MaxRx", u"MinDelay", u"curr_max_rx", u"curr_max_tx",
                                           u"TotalRxVolume", u"TotalTxVolumeAcked", u"time_used", u"ping_cnt",
                                           u"pong_cnt", u"medium", u"rx_limit", u"tx_limit", u"variance"};
    for (const char16_t* k : keys) {
        const std::u16string_view v(k);
        if (cl::wcsnicmp_len(key.data(), key.size(), v.data(), v.size()) == 0) return true;
    }
    return false;
}

}  // namespace

// Decides whether get_network_entries lists a link: a missing key or a zero in either direction is
// enough to leave it out.
bool read_total_volumes(const std::u16string& section)
{
    cl::cached_ini& data = globals().data_ini;
    std::u16string rx, tx;
    if (!data.get_string(section, u"TotalRxVolume", rx) || !data.get_string(section, u"TotalTxVolumeRaw", tx))
        return false;
    return cl::str_to_int64(rx, false) != 0 && cl::str_to_int64(tx, false) != 0;
}

// Walks the stored keys and passes on only the known ones, some renamed. The leading comma lets
// the caller append the result to an object that already has members; with no known key the result
// is empty and the object stays valid.
std::string link_values_json(const std::u16string& section)
{
    std::vector<std::u16string> keys, values;
    globals().data_ini.get_keys_values(section, keys, values);
    std::string out;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::u16string& k = keys[i];
        const std::u16string& v = values[i];
        const std::string name = cl::to_multibyte(k);
        // Two stored keys are translated, and set_network_entry holds the reverse mapping: reg_id
        // "2" reads as cooperative 1, anything else as 0, while vari_fixed is inverted, "1" giving
        // use_variance 0. Change both places together.
        if (k == u"reg_id")
            out += ",\"cooperative\":" + std::string(v == u"2" ? "1" : "0");
        else if (k == u"vari_fixed")
            out += ",\"use_variance\":" + std::string(v == u"1" ? "0" : "1");
        else if (k == u"net_talk" || k == u"budget" || k == u"medium" || in_any_case(k))
            out += "," + json_quote(name) + ":" + json_quote_w(v);
    }
    return out;
}

void get_network_entries(cl::mini_http_server::req_params& p)
{
    std::string out = "[";
    auto add = [&](const std::string& object) {
        // A size above 1 means that an object already follows the opening bracket.
        if (out.size() > 1) out += ',';
        out += object;
    };
    std::deque<cl::ras_entry> entries;
    cl::ras_entry_names(entries, nullptr);
    std::vector<std::u16string> names;
    for (const cl::ras_entry& e : entries) names.push_back(e.name);
    // With test=1 and no dial-up entries, one fixed name stands in; it is still listed only if its
    // section has volumes.
    if (names.empty() && p.get("test") == "1") names.push_back(u"ras_test_name");
    web_globals& g = globals();
    for (const std::u16string& name : names) {
        const std::u16string entry = entry_name_of(name);
        const std::u16string section = u"WAN-" + entry;
        if (!read_total_volumes(section)) continue;
        std::u16string st;
        g.global_ini.get_string_default(st, u"WAN_connections", entry, u"0");
        add("{\"name\":" + json_quote_w(name) + ",\"entry_name\":" + json_quote_w(entry) +
            ",\"section\":" + json_quote_w(u"WAN" + entry) + ",\"st\":" + json_quote_w(st) + ",\"is_wan\":true" +
            link_values_json(section) + "}");
    }
    std::vector<std::u16string> keys, values;
    g.global_ini.get_keys_values(u"LAN_connections", keys, values);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::u16string& key = keys[i];
        const int32_t st = cl::str_to_int(values[i], false);
        // Any value with bit 4 set hides the link: 4, 5 and 6 are skipped, 3 and 8 are not.
        if (st & 4) continue;
        std::u16string name = trimmed(key), mac = no_mac, ip;
        // A key may carry the router after the name: "Home$#MACx,IPy" gives name "Home", mac "x"
        // and ip "y". The 5 skipped below is the length of the tag.
        const std::size_t tag = key.find(u"$#MAC");
        if (tag != std::u16string::npos) {
            name = trimmed(std::u16string_view(key).substr(0, tag));
            std::vector<std::u16string> parts;
            std::u16string_view rest = std::u16string_view(key).substr(tag + 5);
            // The bound includes rest.size(), so an empty last part is still visited; the loop
            // ends because at then becomes size + 1. Empty parts are dropped, so "x,,IPy" also has
            // two.
            for (std::size_t at = 0; at <= rest.size();) {
                std::size_t end = rest.find(u',', at);
                if (end == std::u16string_view::npos) end = rest.size();
                std::u16string part = trimmed(rest.substr(at, end - at));
                if (!part.empty()) parts.push_back(std::move(part));
                at = end + 1;
            }
            // With any other number of parts the MAC stays all zeros and the address empty, so all
            // such links share one Router- section.
            if (parts.size() == 2) {
                mac = parts[0];
                ip = parts[1];
                if (ip.rfind(u"IP", 0) == 0) ip = trimmed(std::u16string_view(ip).substr(2));
            }
        }
        const std::u16string section = u"Router-" + mac;
        if (!read_total_volumes(section)) continue;
        // Here st goes out as a number and there is no is_wan member; for WAN links st is a
        // string. The entry_name is the whole key, tag included, as needed to write st back.
        add("{\"name\":" + json_quote_w(name) + ",\"entry_name\":" + json_quote_w(key) +
            ",\"section\":" + json_quote_w(section) + ",\"st\":" + std::to_string(st) + ",\"mac\":" +
            json_quote_w(mac) + ",\"ip\":" + json_quote_w(ip) + link_values_json(section) + "}");
    }
    p.body = out + "]";
}

// Stores st in global.ini and the other parameters in data.ini. An empty reply body means success.
void set_network_entry(cl::mini_http_server::req_params& p)
{
    const std::string is_wan_text = p.get("is_wan");
    const bool is_wan = is_wan_text == "1" || is_wan_text == "true";
    const std::u16string entry = cl::from_utf8(p.get("entry_name"));
    const std::string st = p.get("st");
    web_globals& g = globals();
    // The WAN name gets the same cleaning as in get_network_entries, or the values would land in a
    // section that the list does not read. An empty name leaves data.ini untouched.
    const std::u16string name = is_wan ? entry_name_of(entry) : cl::to_wide(p.get("mac"));
    // Parameters that address the link or go elsewhere; every other one is stored in the link's
    // section under its own name.
    static const char* const not_stored[] = {"f", "name", "entry_name", "st", "is_wan", "mac", "ip"};
    struct change {
        cl::cached_ini* ini;
        std::u16string section, key, value;
    };
    std::vector<change> changes;
    if (!st.empty() && !entry.empty())
        changes.push_back({&g.global_ini, is_wan ? u"WAN_connections" : u"LAN_connections", entry, cl::to_wide(st)});
    if (!name.empty()) {
        const std::u16string section = (is_wan ? u"WAN-" : u"Router-") + name;
        for (const auto& [key, value] : p.query) {
            // Reverse of link_values_json: cooperative "1" is stored as reg_id "2", anything else
            // as "3", which reads back as 0.
            if (key == "cooperative") changes.push_back({&g.data_ini, section, u"reg_id", value == "1" ? u"2" : u"3"});
            if (key == "net_talk" || key == "budget" || key == "medium")
                changes.push_back({&g.data_ini, section, cl::to_wide(key), cl::from_utf8(value)});
            // Inverted on the way in as it is on the way out: use_variance "1" becomes vari_fixed
            // "0".
            if (key == "use_variance")
                changes.push_back({&g.data_ini, section, u"vari_fixed", value == "1" ? u"0" : u"1"});
            if (std::find(std::begin(not_stored), std::end(not_stored), key) == std::end(not_stored))
                changes.push_back({&g.data_ini, section, cl::to_wide(key), cl::from_utf8(value)});
        }
    }
    // All or nothing: a name or value that the ini files would read back as
    // something else stops the whole change before anything is written.
    for (const change& c : changes) {
        if (!cl::ini_section_writable(c.section) || !cl::ini_key_writable(c.key) || !cl::ini_value_writable(c.value)) {
            p.body = ini_text_refused;
            return;
        }
    }
    bool written = true;
    // put_string stands before the && so that it runs for each change, even after an earlier one
    // has failed.
    for (const change& c : changes) written = c.ini->put_string(c.section, c.key, c.value, true) && written;
    if (!st.empty() && !entry.empty()) g.global_ini.flush();
    if (!name.empty()) g.data_ini.flush();
    p.body = written ? std::string() : std::string(ini_text_refused);
}

}  // namespace web
