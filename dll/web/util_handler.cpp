// util_handler.cpp: the utility commands: a table from the name in f to the
// command, each answering with its own reply or error text.
#include "dll/web/util_handler.h"

#include <deque>
#include <map>

#include "common/drvcall/text_command.h"
#include "common/net/dial_up.h"
#include "common/security/protected_hex.h"
#include "common/text/convert.h"
#include "common/text/number_scan.h"
#include "common/text/utf8.h"
#include "dll/service/wlan_info.h"
#include "dll/web/bgraph.h"
#include "dll/web/connection_history.h"
#include "dll/web/cpu_gpu_hist.h"
#include "dll/web/driver_link.h"
#include "dll/web/json_text.h"
#include "dll/web/network_entries.h"
#include "dll/web/prio_lists.h"
#include "dll/web/usage_cache.h"
#include "dll/web/web_server.h"

namespace web {

namespace {

using params_t = cl::mini_http_server::req_params;
// Answers the utility requests by looking up the parameter f in a fixed table and calling the
// function found there, which fills the body of the same request object. A command reports its own
// errors as body text and the request still counts as answered; just an unknown f is handed back
// unanswered. The commands keep no state of their own: they work on the shared ini objects, the
// driver, the usage cache and the history objects. The graph and item usage commands show the
// cache as last refreshed, so read_bdata or get_used has to run before them to bring it up to
// date.
constexpr uint32_t stat_infos_reply_limit = 20480;
// encrypt falls back to this when the request brings no ent. decrypt refuses it, so a value meant
// to be read back through these commands must be encrypted with an ent of the caller's own.
constexpr const char* default_entropy = "Qm4LwZ8hNc2R";

// Tells a parameter given as empty text from one left out, which get alone cannot do.
bool has_param(const params_t& p, const char* name)
{
    return p.query.count(name) != 0;
}

void trim_end(std::u16string& text)
{
    while (!text.empty() && (text.back() == u' ' || (text.back() >= u'\t' && text.back() <= u'\r'))) text.pop_back();
}

// Asks the driver for its status text. A failed call empties the reply, so nothing partly filled
// reaches the page, and the trailing blanks and line ends are cut before the conversion.
void stat_infos(params_t& p)
{
    const std::string d = p.get("d");
    p.content_type = d.empty() ? "text/javascript" : d;
    std::u16string reply;
    if (cl::string_ioctl_command(get_driver_handle(), cl::text_command_ioctl, u"@stat_infos", reply,
                                 stat_infos_reply_limit, false) != 0)
        reply.clear();
    trim_end(reply);
    p.body = cl::to_multibyte(reply);
}

void current_connections(params_t& p)
{
    const std::string con_id = p.get("con_id"), prog = p.get("prog"), prot = p.get("prot");
    const int32_t from = param_int(p.get("from", "1")), to = param_int(p.get("to", "0"));
    p.content_type = "text/javascript";
    // One filter is enough to take the filtered path, and mode counts only without a filter. A
    // filter left out is still passed on, con_id as 0 and the others as empty text.
    if (con_id.empty() && prog.empty() && prot.empty())
        current_connections_default(p.body, from, to, param_int(p.get("mode", "3")));
    else
        current_connections_filtered(p.body, from, to, uint64_t(param_int64(con_id)), cl::from_utf8(prog), prot);
}

void ras_entry_names(params_t& p)
{
    std::deque<cl::ras_entry> entries;
    cl::ras_entry_names(entries, nullptr);
    std::string out = "[";
    for (const cl::ras_entry& e : entries) {
        // The opening bracket is already in the text, so a length above 1 means an entry has been
        // written and a comma is due. No entries give "[]".
        if (out.size() > 1) out += ',';
        out += json_quote_w(e.name);
    }
    p.body = out + "]";
}

// The wireless LAN as the service core reads it from the WLAN functions.
void wifi_info(params_t& p)
{
    // Stays empty when the WLAN functions are not available, and the reply then becomes "[]", so
    // the page has a valid array to parse either way.
    std::u16string json;
    if (velkond::wlan_api_available()) velkond::wifi_info_json(json);
    p.body = json.empty() ? std::string("[]") : cl::to_utf8(json);
}

// The answer is plain text, not JSON: the channels separated by single blanks, such as "1 6 11",
// or an empty body when there is none. Two command names in the table lead here.
void wifi_channel_recommendation(params_t& p)
{
    std::vector<uint32_t> channels;
    velkond::wifi_channel_recommendation(channels);
    std::string out;
    for (const uint32_t channel : channels) {
        if (!out.empty()) out += ' ';
        out += std::to_string(channel);
    }
    p.body = out;
}

void wifi_freq_usage(params_t& p)
{
    p.content_type = "text/javascript";
    p.body = velkond::wifi_freq_usage_json();
}

void program_data_dir(params_t& p)
{
    p.body = cl::to_utf8(globals().data_dir);
}

void encrypt(params_t& p)
{
    // The same ent has to be given to decrypt later, since the entropy is part of the protection.
    p.body = cl::dpapi_protect_hex(p.get("d"), p.get("ent", default_entropy));
}

// Protected values open only for a caller on this machine (setup reads the
// virtual Wi-Fi's password so) or one with the server's credentials, and
// only with an entropy of the caller's own: the built-in one and the server
// password's key would open the stored server password for any local
// program or page.
void decrypt(params_t& p)
{
    // Refusals are errors, so that no caller takes their text for the value.
    if (!p.local && !caller_authenticated(p)) {
        p.status = 403;
        p.body = "authentication required";
        return;
    }
    const std::string entropy = p.get("ent");
    // password_key falls back to the built-in key when the ini file names none. Once it names one
    // the two differ, so both are compared and the built-in key stays refused as well.
    if (entropy.empty() || entropy == default_entropy || entropy == builtin_password_key ||
        entropy == password_key()) {
        p.status = 403;
        p.body = "entropy required";
        return;
    }
    p.body = cl::dpapi_unprotect_hex(p.get("d"), entropy);
}

// Reads a key of global.ini, or writes it first when v is present. The reply is then read back
// from the ini object, so after a write it shows what is held there.
void param(params_t& p)
{
    std::u16string section = cl::from_utf8(p.get("d"));
    if (section.empty()) section = u"All";
    const std::u16string key = cl::to_wide(p.get("k"));
    const std::u16string value = cl::from_utf8(p.get("v"));
    cl::cached_ini& ini = globals().global_ini;
    // The presence of v decides, not its content, so "v=" stores an empty value while a request
    // without v only reads.
    if (has_param(p, "v")) {
        if (!ini.put_string(section, key, value, true)) {
            p.body = ini_text_refused;
            return;
        }
        ini.flush();
    }
    std::u16string out;
    // A key that is not there answers with v, which is empty text in a plain read.
    if (!ini.get_string(section, key, out)) out = value;
    p.body = cl::to_utf8(out);
}

// The budget's section ("budget" and d as given), or empty when d is not a
// budget number 1 to 10.
std::u16string budget_section(const params_t& p)
{
    const std::string d = p.get("d");
    if (d.empty()) return {};
    const int32_t n = param_int(d);
    // Keeps requests to ten sections; the empty result is the error sign that get_budget and
    // set_budget both test before they touch the ini file.
    if (n < 1 || n > 10) return {};
    return u"budget" + cl::to_wide(d);
}

void get_budget(params_t& p)
{
    const std::u16string section = budget_section(p);
    if (section.empty()) {
        p.body = "invalid budget number";
        return;
    }
    // The keys of the answer with the text used when the section lacks them, so a budget never set
    // up still gives a complete object. All values go out as JSON strings, numbers too:
    // "reset_day":"1".
    static const std::pair<const char16_t*, const char16_t*> keys[] = {
        {u"time_used", u"0:00"},  {u"volume_used", u"0"},       {u"hard_limit", u"0"}, {u"time_limit", u"0"},
        {u"volume_limit", u"0"}, {u"volume_limit_unit", u"2"}, {u"reset_day", u"1"},
    };
    std::string out = "{";
    for (const auto& [key, def] : keys) {
        std::u16string value;
        globals().data_ini.get_string_default(value, section, key, def);
        if (out.size() > 1) out += ',';
        out += json_quote_w(key) + ":" + json_quote(cl::to_multibyte(value));
    }
    p.body = out + "}";
}

// Digits only, at most max_digits of them.
bool plain_number(const std::string& text, std::size_t max_digits)
{
    // A sign, a blank or empty text fails. The length cap bounds the value: nine digits reach
    // 999999999, which fits 32 bits, while the twelve allowed for a volume need 64.
    return !text.empty() && text.size() <= max_digits && text.find_first_not_of("0123456789") == std::string::npos;
}

// Checks all parameters first and writes afterwards, so a refused request leaves the budget as it
// was.
void set_budget(params_t& p)
{
    const std::u16string section = budget_section(p);
    if (section.empty()) {
        p.body = "invalid budget number";
        return;
    }
    // A parameter left out is written with its default rather than kept: a request with only d and
    // time_limit=600 also sets the volume limit, its unit and hard_limit to 0 and the reset day to
    // 1. Callers should send the full set.
    const std::string time_limit = p.get("time_limit", "0"), volume_limit = p.get("volume_limit", "0"),
                      unit = p.get("volume_limit_unit", "0"), reset_day = p.get("reset_day", "1");
    // The budget layer reads minutes and an amount of units (0 KiB, 1 MiB,
    // 2 GiB) and a day of the month; anything else would be read as 0 or
    // clamped there, so it is refused here with nothing written.
    if (!plain_number(time_limit, 9)) {
        p.body = "invalid time_limit";
        return;
    }
    if (!plain_number(volume_limit, 12)) {
        p.body = "invalid volume_limit";
        return;
    }
    if (unit != "0" && unit != "1" && unit != "2") {
        p.body = "invalid volume_limit_unit";
        return;
    }
    // The digit test comes first because param_int stops at the first other character and would
    // read "5x" as 5. With two digits allowed, "0" and "32" still need the range test.
    if (!plain_number(reset_day, 2) || param_int(reset_day) < 1 || param_int(reset_day) > 31) {
        p.body = "invalid reset_day";
        return;
    }
    cl::cached_ini& ini = globals().data_ini;
    // Anything but "1" counts as off, a missing parameter included; this one is never refused.
    ini.put_string(section, u"hard_limit", p.get("hard_limit") == "1" ? u"1" : u"0", true);
    ini.put_string(section, u"time_limit", cl::to_wide(time_limit), true);
    ini.put_string(section, u"volume_limit", cl::to_wide(volume_limit), true);
    ini.put_string(section, u"volume_limit_unit", cl::to_wide(unit), true);
    ini.put_string(section, u"reset_day", cl::to_wide(reset_day), true);
    ini.flush();
    p.body = "ok";
}

// Switches the block list on or off, or reports it for any other d. The state is the path itself:
// a stored path means on, empty text means off, and the reply is that path in all cases.
void ip_blocker(params_t& p)
{
    const std::string d = p.get("d");
    cl::cached_ini& ini = globals().user_ini;
    if (d == "1" || d == "true" || d == "0" || d == "false") {
        const bool on = d == "1" || d == "true";
        const std::u16string path = on ? globals().data_dir + u"blocklist.txt" : std::u16string();
        ini.put_string(u"iplist", u"ipfilter", path, true);
        // Written out before the driver is told to reload, so that the reload does not come ahead
        // of the new setting.
        ini.flush();
        driver_command(u"@reload -iplist");
        p.body = cl::to_utf8(path);
        return;
    }
    std::u16string path;
    ini.get_string_default(path, u"iplist", u"ipfilter", u"");
    p.body = cl::to_utf8(path);
}

// "totals"/"1" .. "programs"/"4"; 0 for anything else.
int32_t usage_type(const std::string& type)
{
    // The order is fixed: the position plus one is the type number that the usage cache picks its
    // map by, so "protocols" and "3" both give 3.
    static const char* const names[] = {"totals", "budgets", "protocols", "programs"};
    for (int32_t i = 0; i < 4; ++i)
        if (type == names[i] || type == std::to_string(i + 1)) return i + 1;
    return 0;
}

void read_bdata(params_t& p)
{
    flush_usage_logs();
    p.body = "ok";
}

// Lists the names in the usage cache for programs or protocols. This command refreshes the cache
// itself, so it needs no read_bdata before it.
void get_used(params_t& p)
{
    const std::string d = p.get("d");
    if (d == "prog" || d == "progs")
        p.body = usage_summary_json(true);
    else if (d == "prot" || d == "prots")
        p.body = usage_summary_json(false);
    else
        p.body = "unknown set (prot/prog)";
}

// Gives one item's daily figures for the twelve months. sel is the item's name as the log spells
// it and is needed for totals too; a name not in the cache gives empty lists, not an error.
void get_graph_data(params_t& p)
{
    const int32_t type = usage_type(p.get("type"));
    const std::string sel = p.get("sel");
    if (!type)
        p.body = "unknown type";
    else if (sel.empty())
        p.body = "missing sel";
    else
        p.body = usage_json(type, cl::to_wide(sel));
}

void get_item_usage(params_t& p)
{
    const int32_t type = usage_type(p.get("type"));
    // A missing range reads as 0 and so falls under the range error. The upper bound of 365 stays
    // within the twelve months that the cache holds.
    const int32_t range = param_int(p.get("range", "0"));
    if (!type)
        p.body = "unknown type";
    else if (range < 1 || range > 365)
        p.body = "range must be 1..365";
    else
        p.body = item_usage_json(type, range);
}

// Joins four locally kept histories and the driver's own answer into one JSON object. The numbers
// 1 to 4 passed to the history follow the order of the names.
void get_hist(params_t& p)
{
    static const char* const names[] = {"cpu", "cpu_mcore", "gpu", "pfaults"};
    std::string out = "{";
    for (int32_t kind = 1; kind <= 4; ++kind)
        out += std::string("\"") + names[kind - 1] + "\":[" + cpu_gpu_history().json(kind) + "],\n";
    const std::string answer = cl::to_multibyte(driver_command(u"@data_hist"));
    // Each history ends in a comma and a line feed, ready for a further member. Without an answer
    // from the driver the line feed is stripped and the comma left at the end is overwritten with
    // the closing brace.
    if (answer.empty()) {
        while (!out.empty() && (out.back() == '\n' || out.back() == ' ' || out.back() == '\r')) out.pop_back();
        out.back() = '}';
    } else {
        // The driver's text is taken as an object of its own: its first character, the opening
        // brace, is dropped, and its closing brace ends the joined object.
        out += answer.substr(1);
    }
    p.body = out;
    p.content_type = "application/json";
}

// The bandwidth graph as a BMP file; an empty body when its background
// cannot be loaded.
void bgraph(params_t& p)
{
    p.content_type = "image/bmp";
    bgraph_bitmap(p.body);
}

using command = void (*)(params_t&);

// Built on the first call and constant from then on, so requests look things up without a lock.
// Names must match exactly, case included. A new command needs an entry here to be reachable.
const std::map<std::string, command>& commands()
{
    static const std::map<std::string, command> table = {
            {"current_connections", current_connections}, {"stat_infos", stat_infos}, {"ras_entry_names", ras_entry_names},
            {"program_data_dir", program_data_dir}, {"encrypt", encrypt},
            {"decrypt", decrypt}, {"param", param},
            {"get_budget", get_budget}, {"set_budget", set_budget},
            {"ip_blocker", ip_blocker}, {"read_bdata", read_bdata},
            {"get_used", get_used}, {"get_graph_data", get_graph_data},
            {"get_item_usage", get_item_usage}, {"get_prio_list", get_prio_list},
            {"set_item_prio", set_item_prio}, {"get_network_entries", get_network_entries},
            {"set_network_entry", set_network_entry}, {"get_hist", get_hist}, {"restore_defaults", restore_defaults},
            {"wifi_info", wifi_info}, {"wifi_channel_recommendation", wifi_channel_recommendation},
            {"wlan_channel_recommendation", wifi_channel_recommendation}, {"wifi_freq_usage", wifi_freq_usage},
            {"bgraph", bgraph},
    };
    return table;
}

}  // namespace

int32_t param_int(const std::string& text)
{
    // For values that fit 32 bits, such as ranges, days and modes; connection ids go through
    // param_int64, which keeps the full width.
    return int32_t(cl::astr_to_int64(text, false));
}

int64_t param_int64(const std::string& text)
{
    return cl::astr_to_int64(text, false);
}

// False means that f names no command, and the request is then left untouched. True says only that
// a command ran, even if its body is an error text.
bool util_handler(cl::mini_http_server::req_params& params)
{
    const auto& table = commands();
    const auto it = table.find(params.get("f"));
    if (it == table.end()) return false;
    it->second(params);
    return true;
}

}  // namespace web
