// upnp_query.cpp: SOAP actions on a device's services, the line query one
// action per step with the handler of each answer, the link check, the byte
// counters and the usage report's figures.
#include "dll/service/upnp_gateway.h"

#include <algorithm>
#include <atomic>
#include <iterator>

#include "common/format/format.h"
#include "common/soap/soap_call.h"
#include "common/text/convert.h"
#include "common/trace/tracer.h"

namespace velkond {

namespace {

// Counted over all devices by query_device alone; the byte counter and link polls do not add to
// them. upnp_report_params reports both.
std::atomic<uint64_t> all_queries{0}, failed_queries{0};

// What handle_answer does with an answer. Two table rows share common_link and differ in the unit
// of their rates, which the tr064_answer flag tells apart.
enum class handler : uint8_t {
    dsl_interface, common_link, ppp_info, dsl_link_info, connection_status, link_type, ppp_rates, connection_type,
    modulation, encapsulation
};

struct query_entry {
    // Must equal a key of upnp_device::services: the device type, a bar, then the service type.
    const char* key;
    const char* action;
    handler h;
};

constexpr char tr_dsl_if[] = "urn:dslforum-org:device:WANDevice:1|urn:dslforum-org:service:WANDSLInterfaceConfig:1";
constexpr char tr_common[] = "urn:dslforum-org:device:WANDevice:1|urn:dslforum-org:service:WANCommonInterfaceConfig:1";
constexpr char tr_ppp[] = "urn:dslforum-org:device:WANConnectionDevice:1|urn:dslforum-org:service:WANPPPConnection:1";
constexpr char tr_dsl_link[] =
    "urn:dslforum-org:device:WANConnectionDevice:1|urn:dslforum-org:service:WANDSLLinkConfig:1";
constexpr char igd_common[] =
    "urn:schemas-upnp-org:device:WANDevice:1|urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1";
constexpr char igd_ppp[] =
    "urn:schemas-upnp-org:device:WANConnectionDevice:1|urn:schemas-upnp-org:service:WANPPPConnection:1";
constexpr char igd_dsl_link[] =
    "urn:schemas-upnp-org:device:WANConnectionDevice:1|urn:schemas-upnp-org:service:WANDSLLinkConfig:1";

// A row's index is its bit in query_state, and rows are asked from the top. The TR-064 rows come
// first, so the later handlers build on the connection state, rates and medium those have set. The
// bits must fit an int32_t that also keeps -1 for a finished query.
const query_entry query_table[] = {
    {tr_dsl_if, "GetInfo", handler::dsl_interface},
    {tr_common, "GetCommonLinkProperties", handler::common_link},
    {tr_ppp, "GetInfo", handler::ppp_info},
    {tr_dsl_link, "GetInfo", handler::dsl_link_info},
    {igd_common, "GetCommonLinkProperties", handler::common_link},
    {igd_ppp, "GetStatusInfo", handler::connection_status},
    {igd_dsl_link, "GetDSLLinkInfo", handler::link_type},
    {igd_ppp, "GetLinkLayerMaxBitRates", handler::ppp_rates},
    {igd_ppp, "GetConnectionTypeInfo", handler::connection_type},
    {igd_dsl_link, "GetModulationType", handler::modulation},
    {igd_dsl_link, "GetATMEncapsulation", handler::encapsulation},
};
// One bit for each row: 11 rows give 2047.
constexpr int32_t all_entries = (1 << std::size(query_table)) - 1;

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }

bool equals(const std::string& a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lower(x) == lower(y);
           });
}

bool contains(const std::string& a, std::string_view b)
{
    return std::search(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) { return lower(x) == lower(y); }) !=
           a.end();
}

// "VDSL" must match in case, the two profile names need not. Other text with "dsl" in it, such as
// "ADSL", merely sets dsl_seen in modulation_seen.
bool is_vdsl(const std::string& m) { return m == "VDSL" || equals(m, "PROFILE_17A") || equals(m, "PROFILE_8b"); }

using rate_pair = std::pair<uint64_t, uint64_t>;
// Rates that interfaces report for their own speed rather than the line's.
const rate_pair interface_rates[] = {{1000000, 1000000}, {10000000, 10000000}, {10000000, 1000000},
                                     {100000000, 100000000}, {1000000000, 1000000000}};
// Downstream first, then upstream, as in interface_rates. Checked for cable and Ethernet access
// alone; a pair is refused only when both numbers match.
const rate_pair cable_ignored[] = {{4200000, 4200000}, {512000, 512000}, {525000, 525000}, {150000, 100000}};

template <size_t N>
bool listed(const rate_pair (&pairs)[N], rate_pair p)
{
    return std::find(std::begin(pairs), std::end(pairs), p) != std::end(pairs);
}

}  // namespace

// MSXML resolves the prefixes in an XPath expression through this property, not through the
// document's own prefixes, so it has to be set before a prefixed path is selected.
void set_selection_namespaces(cl::xml_doc& doc, const std::u16string& declarations)
{
    msxml::variant v;
    v.type = msxml::variant::kind::text;
    v.text = declarations;
    doc.doc->set_property(u"SelectionNamespaces", v);
}

// With a max of 1000, " 42 " gives 42, while "42x", "-5" and "1001" give 0. A caller that must
// tell a real 0 from refused text has to look at the text itself, as read_byte_counters does.
uint64_t answer_number(const std::string& text, uint64_t max)
{
    // Decimal digits alone, after blanks; anything else, or a value above
    // max, reads as nothing so that a hostile answer cannot overflow a rate.
    size_t i = text.find_first_not_of(" \t\r\n");
    if (i == std::string::npos) return 0;
    uint64_t v = 0;
    bool any = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        any = true;
        v = v * 10 + uint64_t(text[i] - '0');
        if (v > max) return 0;
    }
    if (!any || text.find_first_not_of(" \t\r\n", i) != std::string::npos) return 0;
    return v;
}

// Looks for a transport error, then a UPnP fault, then the values, and stops at the first failure
// found. Entries are added to out without clearing it, so what was there before stays unless it
// has the same name.
bool read_soap_answer(cl::xml_doc& doc, const std::string& service_type, soap_args& out, bool trace)
{
    set_selection_namespaces(doc, u"xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:u=\"" +
                                      cl::to_wide(service_type) + u"\" xmlns:up=\"urn:schemas-upnp-org:control-1-0\"");
    const std::string error = doc.select_text(u"/s:Envelope/s:Body/_error");
    if (!error.empty()) {
        out["_error"] = error;
        if (trace) cl::trace_write(&cl::msg_tracer, cl::format("   error %?\n", printable(error)));
        return false;
    }
    bool fault = false;
    std::string code, description;
    const auto first_text = [&](std::string& into) {
        return [&](cl::xml_node_ptr n) {
            // Set by the presence of the node, so a fault whose code or description is empty still
            // counts as one.
            fault = true;
            cl::xml_doc::node_text(n, into);
            return false;
        };
    };
    doc.select_nodes(u"/s:Envelope/s:Body/s:Fault/detail/up:UPnPError/up:errorCode", first_text(code));
    doc.select_nodes(u"/s:Envelope/s:Body/s:Fault/detail/up:UPnPError/up:errorDescription", first_text(description));
    if (fault) {
        out["_upnp_error_code"] = code;
        out["_upnp_error_desc"] = description;
        if (trace)
            cl::trace_write(&cl::msg_tracer,
                            cl::format("   error code %?, desc: %?\n", printable(code), printable(description)));
        return false;
    }
    // The prefix u stands for the service type, so just elements in that service's namespace are
    // taken as responses.
    doc.select_nodes(u"/s:Envelope/s:Body/u:*", [&](cl::xml_node_ptr response) {
        std::vector<cl::xml_node_ptr> children;
        cl::xml_doc::child_nodes(response, children);
        std::vector<cl::xml_node_ptr> elements;
        // The DOM names text and comment nodes with a leading "#"; the blanks between elements
        // would otherwise count as values.
        for (const cl::xml_node_ptr& c : children)
            if (!cl::xml_doc::node_name(c).empty() && cl::xml_doc::node_name(c)[0] != '#') elements.push_back(c);
        // A response without child elements keeps its own text under its own name.
        if (elements.empty()) {
            cl::xml_doc::node_text(response, out[cl::xml_doc::node_name(response)]);
        } else {
            for (const cl::xml_node_ptr& c : elements) cl::xml_doc::node_text(c, out[cl::xml_doc::node_name(c)]);
        }
        return true;
    });
    return true;
}

// A missing name gives an empty string, which answer_number reads as 0 and which never equals a
// state such as "Up".
std::string upnp_device::result_value(const std::string& name) const
{
    const auto it = answer.find(name);
    return it == answer.end() ? std::string() : it->second;
}

// Returns false when the device lacks the service, when no document was loaded, or when the answer
// is a failure. Only the last of these leaves an entry in out that tells why.
bool upnp_device::do_call_service(const std::string& key, const std::string& action, const soap_args& in,
                                  soap_args& out, bool trace)
{
    const auto service = services.find(key);
    if (service == services.end()) return false;
    const std::string& url = service->second;
    if (trace)
        cl::trace_write(&cl::msg_tracer,
                        cl::format("calling UPnP service %?#%? at\n   %?\n", printable(key), action, printable(url)));
    const size_t bar = key.find('|');
    // The part after the bar serves as the XML namespace of the action and as the start of the
    // action name: for the key "A|B" and the action "GetInfo" that is "B#GetInfo".
    const std::string type = bar == std::string::npos ? key : key.substr(bar + 1);
    std::string body = "<u:" + action + " xmlns:u=\"" + type + "\">\n";
    for (const auto& [name, value] : in) body += "<" + name + ">" + value + "</" + name + ">\n";
    body += "</u:" + action + ">";
    cl::xml_doc doc;
    cl::soap_call(doc, url, false, body, type + "#" + action, true, query_bounds());
    if (!doc.loaded) return false;
    if (!read_soap_answer(doc, type, out, trace)) return false;
    if (trace) {
        cl::trace_write(&cl::msg_tracer, "   result:\n");
        for (const auto& [name, value] : out)
            cl::trace_write(&cl::msg_tracer, cl::format("   %? = %?\n", printable(name), printable(value)));
    }
    return true;
}

// With 16000000 stored, 20000000 is ignored and 12000000 replaces it. Values under 64000 are
// refused, which also covers the 0 of a missing or bad number. A stored rate sets changed, which
// query_device returns.
void upnp_device::take_rate_values(uint64_t down_value, std::atomic<uint64_t>& down, uint64_t up_value,
                                   std::atomic<uint64_t>& up)
{
    for (auto [value, field] : {std::pair<uint64_t, std::atomic<uint64_t>*>{down_value, &down}, {up_value, &up}}) {
        // Rates only ever go down, and only plausible ones count.
        if (value >= 64000 && value <= max_rate_bps && (*field == 0 || *field > value)) {
            *field = value;
            changed = true;
        }
    }
}

void upnp_device::take_rates(const char* down_name, std::atomic<uint64_t>& down, const char* up_name,
                             std::atomic<uint64_t>& up, uint64_t multiplier)
{
    // The limit is divided before the multiplication, so the product cannot pass max_rate_bps: a
    // multiplier of 1000 allows numbers up to 1000000000, and "16000" becomes 16000000.
    const uint64_t limit = max_rate_bps / multiplier;
    take_rate_values(answer_number(result_value(down_name), limit) * multiplier, down,
                     answer_number(result_value(up_name), limit) * multiplier, up);
}

// Sends at most one request per call, so the caller repeats it until query_state is -1. While the
// device is not a current gateway the state stays as it is, and a later call resumes at the same
// row. Returns whether this step changed a rate or the medium through a handler.
bool upnp_device::query_device()
{
    if (query_state == -1 || services.empty() || !routing_info().is_current_gateway(*this, false)) return false;
    changed = false;
    for (size_t i = 0; i < std::size(query_table); ++i) {
        if (query_state & (1 << i)) continue;
        // Marked before the request, so a failed row is not asked again. Rows whose service the
        // device lacks are marked and passed over within the same call.
        query_state = query_state | (1 << i);
        const query_entry& e = query_table[i];
        if (!services.count(e.key)) continue;
        // answer is shared by all calls on this device; without clearing, values or an error of
        // the previous row would be taken for this one's.
        answer.clear();
        const bool ok = do_call_service(e.key, e.action, {}, answer, true);
        // An empty answer counts as failed too: read_soap_answer returns true for a response in
        // which it found neither an error nor a value.
        const bool error =
            answer.empty() || answer.count("_error") || answer.count("_upnp_error_code") || answer.count("_upnp_error_desc");
        if (error || !ok) {
            ++failed_queries;
        } else {
            const bool tr = std::string_view(e.key).rfind("urn:dslforum-org:", 0) == 0;
            if (tr) tr064 = true;
            handle_answer(i, tr);
        }
        ++all_queries;
        break;
    }
    // -1 has all bits set and would pass the mask test, so it is excluded by name. A handler that
    // ended the query early therefore skips the fallback below.
    if (query_state != -1 && (query_state & all_entries) == all_entries) {
        cl::trace_write_w(&cl::msg_tracer, cl::format(u"upnp device %? query finished\n", address));
        query_state = -1;
        // Fallback when DSL was seen but no answer named the medium: 6 for PPPoA with LLC, 2 for
        // PPPoA alone, 1 otherwise. It has to wait for the last row, as the encapsulation may
        // arrive there.
        if (medium == 0 && dsl_seen) medium = pppoa && atm_llc ? 6 : pppoa ? 2 : 1;
    }
    return changed;
}

// Reads the values of the row at index entry from answer. Most handlers can only raise connected;
// dsl_interface assigns it either way and connection_type can clear it. The flags dsl_seen, pppoa
// and atm_llc are collected for the medium fallback in query_device.
void upnp_device::handle_answer(size_t entry, bool tr064_answer)
{
    const auto v = [this](const char* name) { return result_value(name); };
    const auto modulation_seen = [&](const std::string& m, bool ends_query) {
        if (is_vdsl(m)) {
            medium = 12;
            changed = true;
            // Ends the remaining rows; requested by dsl_interface alone, whose answer has already
            // supplied the rates.
            if (ends_query) query_state = -1;
        } else if (contains(m, "dsl")) {
            dsl_seen = true;
        }
    };
    const auto link_type_seen = [&](const std::string& link) {
        if (link == "IPoA") {
            medium = 7;
            changed = true;
        } else if (link == "PPPoA") {
            pppoa = true;
        }
    };
    switch (query_table[entry].h) {
    case handler::dsl_interface:
        connected = equals(v("NewStatus"), "Up");
        if (connected) {
            // These rates are in kbit/s: 50000 is stored as 50000000.
            take_rates("NewDownstreamCurrRate", down_current, "NewUpstreamCurrRate", up_current, 1000);
            take_rates("NewDownstreamMaxRate", down_max, "NewUpstreamMaxRate", up_max, 1000);
            modulation_seen(v("NewModulationType"), true);
        }
        break;
    case handler::common_link: {
        const std::string access = v("NewWANAccessType");
        // A link that is up over Ethernet does not by itself make the device connected, but one
        // connected by an earlier row goes on to the rates.
        if (!connected) connected = equals(v("NewPhysicalLinkStatus"), "Up") && !equals(access, "Ethernet");
        if (!connected) break;
        // The same property names carry kbit/s in TR-064 answers and bit/s in IGD answers.
        const uint64_t m = tr064_answer ? 1000 : 1;
        if (!equals(access, "Cable") && !equals(access, "Ethernet")) {
            if (listed(interface_rates, {down_max, up_max})) {
                cl::trace_write(&cl::msg_tracer, "Rate ignored\n");
                break;
            }
            take_rates("NewLayer1DownstreamMaxBitRate", down_max, "NewLayer1UpstreamMaxBitRate", up_max, m);
            if (equals(access, "DSL")) dsl_seen = true;
        } else {
            const uint64_t limit = max_rate_bps / m;
            const rate_pair p{answer_number(v("NewLayer1DownstreamMaxBitRate"), limit) * m,
                              answer_number(v("NewLayer1UpstreamMaxBitRate"), limit) * m};
            // A TR-064 answer of 100000 and 100000 becomes the pair 100000000, 100000000, which is
            // refused; the medium is set all the same and the query goes on, so a later row can
            // still supply a rate. A pair not listed ends the query.
            if (listed(interface_rates, p) || listed(cable_ignored, p)) {
                cl::trace_write(&cl::msg_tracer, "Rate ignored\n");
            } else {
                take_rate_values(p.first, down_max, p.second, up_max);
                query_state = -1;
            }
            medium = 4;
            changed = true;
        }
        break;
    }
    case handler::ppp_info: {
        tr064 = true;
        const std::string type = v("NewConnectionType");
        if (!connected) connected = equals(v("NewConnectionStatus"), "Connected") && !equals(type, "IP_routed");
        // Tested again because connected may stem from an earlier row, and a routed connection
        // must not supply rates here.
        if (connected && !equals(type, "IP_routed")) {
            // Already in bit/s, unlike the rates of the DSL interface service.
            take_rates("NewDownstreamMaxBitRate", down_max, "NewUpstreamMaxBitRate", up_max, 1);
            if (equals(type, "PPTP_Relay")) {
                medium = 3;
                changed = true;
            } else if (equals(type, "L2TP_Relay") || equals(type, "PPPoE_Relay")) {
                pppoa = true;
            }
            const std::string transport = v("NewTransportType");
            // PPPoE leaves pppoa alone and records only that a DSL line was seen, which leads to
            // medium 1 unless another answer sets pppoa or the medium.
            if (equals(transport, "PPPoA")) pppoa = true;
            else if (equals(transport, "PPPoE")) dsl_seen = true;
        }
        break;
    }
    case handler::dsl_link_info: {
        tr064 = true;
        if (!connected) {
            const std::string enable = v("NewEnable");
            connected = (enable == "1" || equals(enable, "true") || equals(enable, "t")) &&
                        equals(v("NewLinkStatus"), "Up");
        }
        if (connected) {
            modulation_seen(v("NewModulationType"), false);
            link_type_seen(v("NewLinkType"));
            if (v("ATMEncapsulation") == "LLC") atm_llc = true;
            // The cap of 2604166666 cells keeps the product with 384 in inform_driver within
            // max_rate_bps.
            const uint64_t cells = answer_number(v("ATMSustainableCellRate"), max_rate_bps / 384);
            // As with the rates, the lowest nonzero value stays.
            if (cells != 0 && (atm_cell_rate == 0 || atm_cell_rate > cells)) atm_cell_rate = cells;
        }
        break;
    }
    case handler::connection_status:
        if (!connected) connected = equals(v("NewConnectionStatus"), "Connected");
        break;
    case handler::link_type:
        if (!connected) connected = equals(v("NewLinkStatus"), "Up");
        if (connected) {
            link_type_seen(v("NewLinkType"));
        }
        break;
    case handler::ppp_rates: {
        const uint64_t down = answer_number(v("NewDownstreamMaxBitRate"), max_rate_bps);
        const uint64_t up = answer_number(v("NewUpstreamMaxBitRate"), max_rate_bps);
        // Only equal pairs of 10 or 100 Mbit/s are refused here; 100000000 down with 40000000 up
        // is taken. The answer is used whether or not the device is connected.
        if ((down == 10000000 || down == 100000000) && up == down)
            cl::trace_write(&cl::msg_tracer, "Rate ignored\n");
        else
            take_rate_values(down, down_max, up, up_max);
        break;
    }
    case handler::connection_type: {
        const std::string type = v("NewConnectionType");
        // Overrides what earlier rows concluded. inform_driver skips a device that is not
        // connected, so its rates no longer reach the driver.
        if (equals(type, "IP_routed")) connected = false;
        if (equals(type, "PPTP_Relay")) {
            medium = 3;
            changed = true;
        } else if (equals(type, "L2TP_Relay") || equals(type, "PPPoE_Relay")) {
            pppoa = true;
        }
        break;
    }
    case handler::modulation:
        // Sets the medium for VDSL but lets the remaining row be asked.
        modulation_seen(v("NewModulationType"), false);
        break;
    case handler::encapsulation:
        if (v("ATMEncapsulation") == "LLC") atm_llc = true;
        break;
    }
}

// Reads both counters in one call. A good value resets failures and a bad one adds 1, so two bad
// ones add 2, while a good received count after a bad sent count leaves 0. read is only ever set
// to true, so the caller must start it at false.
void upnp_device::read_byte_counters(const std::string& key, int32_t& failures, bool& read)
{
    if (!services.count(key)) {
        // A missing service sets the count outright instead of building it up call by call.
        failures = 6;
        return;
    }
    struct counter {
        const char* action;
        const char* name;
        std::atomic<uint64_t>* field;
    };
    const counter counters[] = {{"GetTotalBytesSent", "NewTotalBytesSent", &bytes_sent},
                                {"GetTotalBytesReceived", "NewTotalBytesReceived", &bytes_received}};
    for (const counter& c : counters) {
        do_call_service(key, c.action, {}, answer, false);
        const std::string value = result_value(c.name);
        // Only a whole decimal count is taken; other text counts as nothing read.
        const uint64_t n = answer_number(value, UINT64_MAX / 10);
        // answer_number gives 0 both for "0" and for refused text, so the text decides: "0" has no
        // digit from 1 to 9 and counts, "12x" has one and does not.
        const bool number = value.find_first_of("0123456789") != std::string::npos &&
                            (n != 0 || value.find_first_of("123456789") == std::string::npos) &&
                            value.find_first_not_of("0123456789 \t\r\n") == std::string::npos;
        if (number) {
            *c.field = n;
            failures = 0;
            read = true;
        } else {
            ++failures;
        }
    }
}

// False also when the device lacks the service, so it is no proof that the link is down. The
// stored connected flag is left alone.
bool upnp_device::read_link_status(const std::string& key)
{
    if (!services.count(key)) return false;
    do_call_service(key, "GetCommonLinkProperties", {}, answer, false);
    return equals(result_value("NewPhysicalLinkStatus"), "up");
}

std::u16string upnp_report_params()
{
    uint64_t gateways = 0;
    {
        upnp_registry& r = upnp_devices();
        std::lock_guard<std::mutex> g(r.lock);
        // model() takes the device's text lock while the registry lock is held, so code holding a
        // text lock must not take the registry lock.
        for (const auto& [usn, d] : r.devices) gateways += contains(d->model(), ":InternetGatewayDevice:1");
    }
    std::u16string out = cl::format(u"&upnp_igd=%?", gateways);
    if (gateways > 0) {
        const uint64_t all = all_queries, failed = failed_queries;
        out += cl::format(u"&igdc=%?&igde=%?", all, failed);
        // Percentage of failed queries, rounded down: 3 of 40 gives 7. Left out before the first
        // query, when the division would be by zero.
        if (all != 0) out += cl::format(u"&igdpe=%?", failed * 100 / all);
    }
    return out;
}

}  // namespace velkond
