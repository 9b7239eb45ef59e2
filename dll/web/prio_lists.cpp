// prio_lists.cpp: loading the priority sections into the two lists and the
// commands over them; a value is "filter,description", so neither part may
// hold a comma.
#include "dll/web/prio_lists.h"

#include <vector>

#include "common/ini/cached_ini.h"
#include "common/ini/ini_line.h"
#include "common/text/convert.h"
#include "common/text/utf8.h"
#include "common/trace/tracer.h"
#include "dll/web/json_text.h"
#include "dll/web/usage_cache.h"
#include "dll/web/util_handler.h"
#include "dll/web/web_server.h"

namespace web {

// Merges the standard priorities of settings.ini and the user's of user.ini into two in-memory
// lists, and answers the commands that read, change and reset them. Each file has one section per
// priority and set, such as "highprogs"; loading walks them and notes the priority in s or u,
// where a non-empty u wins over s. One lock guards both lists. The loader and the list and change
// commands take it themselves, while the helpers that return or fill a list leave it to the
// caller. A change must keep user.ini and the list in step.
std::mutex prio_list_lock;

namespace {

// These are both the accepted priorities and the first half of the section names. The order
// matters on loading: a name found in both "lowprogs" and "highprogs" of one file ends up as
// "high".
const char* const prio_names[] = {"lowest", "low", "normal", "high", "higher"};

prio_list progs_list, prots_list;

// Changes A to Z only; bytes of other characters pass unaltered. Filters are lowered on loading
// and in requests, so that they can be compared directly.
std::string lower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
    return text;
}

bool is_space(char16_t c)
{
    return c == u' ' || (c >= u'\t' && c <= u'\r');
}

// The parts of a value between commas, trimmed, empty ones dropped.
std::vector<std::u16string> value_parts(const std::u16string& value)
{
    std::vector<std::u16string> parts;
    std::size_t at = 0;
    for (;;) {
        std::size_t end = value.find(u',', at);
        if (end == std::u16string::npos) end = value.size();
        std::size_t a = at, b = end;
        while (a < b && is_space(value[a])) ++a;
        while (b > a && is_space(value[b - 1])) --b;
        if (b > a) parts.push_back(value.substr(a, b - a));
        // After a final comma, at equals the size and the next pass finds an empty part, so " web
        // , Browser," gives "web" and "Browser".
        if (end == value.size()) return parts;
        at = end + 1;
    }
}

// "prog" and "prot" name the sets too; empty for anything else.
std::string set_name(const std::string& d)
{
    if (d == "prog" || d == "progs") return "progs";
    if (d == "prot" || d == "prots") return "prots";
    return {};
}

bool is_prio(const std::string& v)
{
    for (const char* p : prio_names)
        if (v == p) return true;
    return false;
}

}  // namespace

// Anything but "progs" selects the protocols, so pass a name that set_name has normalized. The
// reference is to the shared list: hold prio_list_lock as long as it is used.
prio_list& prio_list_of(const std::string& set)
{
    return set == "progs" ? progs_list : prots_list;
}

// Adds one section to a list, with prio_list_lock held by the caller. A value that does not have
// exactly two parts is traced and skipped.
void load_prio_entries(cl::ini_file& ini, const std::string& prio, const std::string& set, bool user)
{
    std::vector<std::u16string> keys, values;
    ini.get_keys_values(cl::to_wide(prio + set), keys, values);
    prio_list& list = prio_list_of(set);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::vector<std::u16string> parts = value_parts(values[i]);
        if (parts.size() != 2) {
            cl::trace_write_w(&cl::msg_tracer, u"invalid prio entry for " + keys[i] + u": " + values[i] + u"\n");
            continue;
        }
        auto it = list.find(keys[i]);
        // The first section that holds the name fixes its filter and description; later ones only
        // set s or u. As the files alternate per priority, a user entry under "low" is read before
        // a standard one under "high" and then supplies both texts.
        if (it == list.end()) it = list.emplace(keys[i], prio_entry{{}, {}, lower(cl::to_multibyte(parts[0])), parts[1]}).first;
        (user ? it->second.u : it->second.s) = prio;
    }
}

void load_prio_lists()
{
    // Held from clearing to the last section, so that no holder of the lock sees half-filled
    // lists. The mutex is not recursive: never call this with it held.
    std::lock_guard<std::mutex> guard(prio_list_lock);
    progs_list.clear();
    prots_list.clear();
    web_globals& g = globals();
    for (const char* prio : prio_names) {
        load_prio_entries(g.settings_ini, prio, "progs", false);
        load_prio_entries(g.settings_ini, prio, "prots", false);
        load_prio_entries(g.user_ini, prio, "progs", true);
        load_prio_entries(g.user_ini, prio, "prots", true);
    }
}

// Works on the ini files alone; the lists keep their old content until load_prio_lists runs.
void restore_prio_defaults(const std::string& set)
{
    web_globals& g = globals();
    cl::ini_file defaults;
    defaults.set_file(g.install_dir + u"default_settings.ini", false);
    for (const char* prio : prio_names) {
        const std::u16string section = cl::to_wide(std::string(prio) + set);
        // Emptied before the defaults are copied, otherwise an entry that has moved to another
        // priority would stay in two sections.
        g.settings_ini.delete_section(section);
        std::vector<std::u16string> keys, values;
        if (!g.install_dir.empty()) defaults.get_keys_values(section, keys, values);
        for (std::size_t i = 0; i < keys.size(); ++i) g.settings_ini.put_string(section, keys[i], values[i], true);
        // The user's own entries of this set go too, not just the changed standard ones.
        g.user_ini.delete_section(section);
    }
    g.settings_ini.flush();
    g.user_ini.flush();
}

std::u16string prio_description(const std::u16string& name, const std::string& set)
{
    const prio_list& list = prio_list_of(set);
    const auto it = list.find(name);
    return it == list.end() ? name : it->second.d;
}

void get_prio_list(cl::mini_http_server::req_params& p)
{
    const std::string set = set_name(p.get("d"));
    if (set.empty()) {
        p.body = "unknown set (prot/prog)";
        return;
    }
    const std::string filter = lower(p.get("filter"));
    if (filter.empty()) {
        p.body = "filter missing";
        return;
    }
    // Counts for programs only. The parameter without a value is enough to switch it on; "0"
    // switches it off.
    const bool used_only = set == "progs" && p.query.count("used_only") && p.get("used_only") != "0";
    std::lock_guard<std::mutex> guard(prio_list_lock);
    // This and the cache query below run with prio_list_lock held, so nothing they reach may take
    // that lock.
    if (used_only) flush_usage_logs();
    std::string out = "[";
    for (const auto& [name, e] : prio_list_of(set)) {
        if (e.f != filter) continue;
        if (used_only && !usage_cache_contains(name)) continue;
        if (out.size() > 1) out += ',';
        // c is the priority in force: s "normal" with u "high" gives "high", and with an empty u
        // gives "normal".
        out += "{\"exe\":" + json_quote_w(name) + ",\"c\":" + json_quote(e.u.empty() ? e.s : e.u) +
               ",\"u\":" + json_quote(e.u) + ",\"s\":" + json_quote(e.s) + ",\"f\":" + json_quote(e.f) +
               ",\"d\":" + json_quote_w(e.d) + "}";
    }
    p.body = out + "]";
}

// Sets the user's priority for one name, or drops it when v is "del". All checks on the request
// come before the first change; on success the body repeats v.
void set_item_prio(cl::mini_http_server::req_params& p)
{
    const std::string set = set_name(p.get("d"));
    if (set.empty()) {
        p.body = "unknown set (prot/prog)";
        return;
    }
    const std::string k = p.get("k"), v = p.get("v"), filter = lower(p.get("filter"));
    if (k.empty() || v.empty() || filter.empty()) {
        p.body = "missing parameter k, v or filter";
        return;
    }
    if (v != "del" && !is_prio(v)) {
        p.body = "invalid prio in v";
        return;
    }
    const std::u16string desc = p.query.count("desc") ? cl::from_utf8(p.get("desc")) : cl::to_wide(k);
    // The stored value is "filter,description": a comma in either would
    // split it into more parts, and the next load would drop the line.
    if (desc.find(u',') != std::u16string::npos || filter.find(',') != std::string::npos) {
        p.body = "comma in desc or filter";
        return;
    }
    const std::u16string name = cl::to_wide(k);
    // The list keeps the name as given and user.ini keeps it trimmed: the
    // two must be one, and the ini file must read the key back.
    if (!cl::ini_key_writable(name) || cl::trimmed_view(name).size() != name.size()) {
        p.body = ini_text_refused;
        return;
    }
    web_globals& g = globals();
    std::lock_guard<std::mutex> guard(prio_list_lock);
    prio_list& list = prio_list_of(set);
    auto it = list.find(name);
    // Empty both for an unknown name and for one that only the user has listed; the branches below
    // rely on that.
    const std::string s = it == list.end() ? std::string() : it->second.s;
    if (v != "del" && v != s && s.empty()) {
        // A new value: the next load must read it back as this filter and
        // description, or it would drop the line (or keep other words).
        const std::u16string value = cl::to_wide(filter) + u"," + desc;
        const std::vector<std::u16string> parts = value_parts(value);
        // The value is split just as loading would do it: an empty desc leaves one part, and a
        // padded one comes back trimmed and differs.
        if (parts.size() != 2 || parts[0] != cl::to_wide(filter) || parts[1] != desc) {
            p.body = "empty or padded desc or filter";
            return;
        }
        if (!cl::ini_value_writable(value)) {
            p.body = ini_text_refused;
            return;
        }
    }
    // The old entry sits in the section of its old priority. Going from "low" to "high" without
    // this would leave the name in both, and the next load would pick by section order, not by the
    // latest choice.
    if (it != list.end() && !it->second.u.empty()) g.user_ini.delete_key(cl::to_wide(it->second.u + set), name);
    if (v == "del") {
        // Without a standard priority nothing is left to show and the entry goes; otherwise it
        // falls back to the standard one.
        if (s.empty()) {
            if (it != list.end()) list.erase(it);
        } else {
            it->second.u.clear();   // the list agrees with user.ini
        }
    } else if (v == s) {
        // Choosing the standard priority is the same as having no user entry. v is not empty, so
        // equality with s proves that it points to an entry.
        it->second.u.clear();
    } else {
        std::u16string value;
        // For a name with a standard entry the settings.ini value is copied, so the filter and
        // desc of the request are not stored.
        if (!s.empty())
            g.settings_ini.get_string_default(value, cl::to_wide(s + set), name, u"");
        else
            value = cl::to_wide(filter) + u"," + desc;
        if (!g.user_ini.put_string(cl::to_wide(v + set), name, value, true)) {
            // The user's old entry is gone from user.ini: the list agrees.
            if (it != list.end() && s.empty()) list.erase(it);
            else if (it != list.end()) it->second.u.clear();
            p.body = ini_text_refused;
            return;
        }
        // Reached only without a standard priority, so value is filter, comma and desc, and the
        // text after the first comma is the description.
        if (it == list.end()) {
            const std::size_t comma = value.find(u',');
            list.emplace(name, prio_entry{{}, v, filter, comma == std::u16string::npos ? value : value.substr(comma + 1)});
        } else {
            it->second.u = v;
        }
    }
    // Any non-empty flush parameter will do; without it this command leaves user.ini unflushed.
    if (!p.get("flush").empty()) g.user_ini.flush();
    p.body = v;
}

void restore_defaults(cl::mini_http_server::req_params& p)
{
    const std::string d = p.get("d");
    // Takes the full set names only; "prog" and "prot", which the other commands accept, are
    // refused.
    if (d != "progs" && d != "prots") {
        p.body = "unknown set to restore";
        return;
    }
    restore_prio_defaults(d);
    // Must follow the restore, since it rebuilds the lists from the ini contents just changed. It
    // reloads both sets and takes the lock itself.
    load_prio_lists();
    p.body = "ok";
}

}  // namespace web
