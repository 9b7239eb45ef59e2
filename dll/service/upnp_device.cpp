// upnp_device.cpp: one device of the registry: its thread, the download of
// its description and the control URLs of its services, each on the
// device's own address.
#include "dll/service/upnp_gateway.h"

#include <algorithm>
#include <cctype>

#include "common/address/address_parse.h"
#include "common/format/format.h"
#include "common/http_client/http_request.h"
#include "common/text/convert.h"
#include "common/trace/tracer.h"
#include "platform/com/com.h"
#include "platform/win32/sync/time.h"

namespace velkond {

namespace {

// Matched against the end of the search target, so
// "urn:dslforum-org:device:InternetGatewayDevice:1" and its "urn:schemas-upnp-org" counterpart
// both count as gateways.
constexpr char gateway_suffix[] = ":InternetGatewayDevice:1";
// Both counter names have the form of the keys add_service writes into services: device type, "|",
// service type. A change to one side has to be made on the other.
constexpr char tr064_counters[] =
    "urn:dslforum-org:device:WANDevice:1|urn:dslforum-org:service:WANCommonInterfaceConfig:1";
constexpr char igd_counters[] =
    "urn:schemas-upnp-org:device:WANDevice:1|urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1";
constexpr int32_t max_failures = 6;

bool ends_with_nocase(const std::string& s, std::string_view suffix)
{
    // Without this test the iterator below would start before the beginning of a shorter string.
    if (s.size() < suffix.size()) return false;
    return std::equal(suffix.begin(), suffix.end(), s.end() - ptrdiff_t(suffix.size()),
                      [](char a, char b) { return (a | 0x20) == (b | 0x20); });
}

std::string trim(const std::string& s)
{
    const size_t a = s.find_first_not_of(" \t\r\n\v\f");
    // An all-blank text becomes empty, which load_description treats as a failed download.
    if (a == std::string::npos) return {};
    return s.substr(a, s.find_last_not_of(" \t\r\n\v\f") - a + 1);
}

// The text of the last element the expression finds below the node.
std::string last_child_text(cl::xml_node_ptr node, const std::u16string& expression)
{
    std::string text;
    cl::xml_doc::select_child_nodes(node, expression, [&](cl::xml_node_ptr n) {
        cl::xml_doc::node_text(n, text);
        return true;
    });
    return text;
}

// Scheme, host and port of a URL: everything before the first "/" after the host.
std::string url_root(const std::string& url)
{
    const size_t scheme_end = url.find("://");
    const size_t host_start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
    const size_t slash = url.find('/', host_start);
    return slash == std::string::npos ? url : url.substr(0, slash);
}

}  // namespace

// The device keeps its own copy of the route it was found on. prune_upnp_devices compares these
// copies with a new route to decide whether the device stays.
upnp_device::upnp_device(const cl::dual_ip_adr& address, std::string usn, std::string st, std::string location,
                         const upnp_route& route)
    : address(address), own_address(route.local), router_address(route.router), if_index(route.if_index),
      router_mac(route.router_mac), lan_router(route.lan_router), search_target(std::move(st)),
      location(std::move(location)), usn(std::move(usn))
{
}

// The thread works on the members, so it is stopped before they go.
upnp_device::~upnp_device() { stop_thread(5000); }

bool upnp_device::is_gateway_type() const { return ends_with_nocase(search_target, gateway_suffix); }

// The device's thread, in passes about a second apart: first the description, at most three times
// while services stays empty, then query_device until query_state is -1. From then on it reads
// counters and checks the link, and a link that comes back sets query_state to 0, which starts the
// queries again in the same pass.
void upnp_device::run()
{
    com::co_initialize_ex(nullptr, com::coinit_apartmentthreaded);
    global_routing_info_t& info = routing_info();
    while (!stop_requested()) {
        if (services.empty() && load_attempts < 3) {
            load_description();
            stop_event.wait_ms(1000);
            continue;
        }
        if (query_state == -1) {
            // Once the TR-064 failure count has reached 6, a TR-064 device drops to the second
            // branch and is read through the IGD service, until that count is used up too.
            if (lan_router && connected && info.wants_router_stats(*this)) {
                bool read = false;
                if (tr064 && tr064_counter_failures < max_failures)
                    read_byte_counters(tr064_counters, tr064_counter_failures, read);
                else if (igd_counter_failures < max_failures)
                    read_byte_counters(igd_counters, igd_counter_failures, read);
                if (read) info.send_router_stats(*this);
            }
            const uint32_t now = win::get_tick_count();
            // The unsigned difference stays right when the tick count wraps: from 0xFFFFF000 to
            // 0x00002A98 it is 0x3A98, which is 15000, so the check is due.
            if (now - last_link_check >= 15000) {
                last_link_check = now;
                const bool up = read_link_status(tr064 ? tr064_counters : igd_counters);
                if (!up) connected = false;
                else if (!connected) query_state = 0;
            }
        }
        if (query_state != -1 && query_device()) info.inform_driver();
        stop_event.wait_ms(1000);
    }
    com::co_uninitialize();
}

namespace {

// The lower-case scheme and host of a URL.
void scheme_and_host(const std::string& url, std::u16string& scheme, std::string& host)
{
    cl::url_parts parts;
    cl::http_request::split_url(parts, cl::to_wide(cl::cp_utf8, url));
    scheme = parts.scheme;
    for (char16_t& c : scheme) c = (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c;
    host = cl::to_multibyte(cl::cp_utf8, parts.host);
    for (char& c : host) c = (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
}

// A dotted part written with a leading zero: the resolver the HTTP client
// uses reads it as octal where the address parser reads decimal, so
// "192.0.2.010" would pass the check here and be fetched from 192.0.2.8.
bool dotted_part_with_leading_zero(const std::string& host)
{
    for (size_t i = 0; i < host.size(); ++i) {
        if (!isdigit(static_cast<unsigned char>(host[i]))) continue;
        size_t end = i;
        while (end < host.size() && isdigit(static_cast<unsigned char>(host[end]))) ++end;
        const bool dotted = (i > 0 && host[i - 1] == '.') || (end < host.size() && host[end] == '.');
        if (dotted && end - i > 1 && host[i] == '0') return true;
        i = end;
    }
    return false;
}

}  // namespace

// Tells whether a URL found in the description may be used. Its scheme must be http or https, and
// its host either the device's address as a literal or the very name LOCATION gave. Port and path
// are not compared, so a service may sit on another port of the device.
bool upnp_device::url_on_device(const std::string& url) const
{
    std::u16string scheme;
    std::string host;
    scheme_and_host(url, scheme, host);
    if ((scheme != u"http" && scheme != u"https") || host.empty()) return false;
    cl::dual_ip_adr a;
    const char* cursor = host.c_str();
    // The cursor must stand at the end of the text: a host that merely begins like an address is
    // no literal and goes on to the name comparison.
    if (cl::parse_dual_ip(cursor, a) && *cursor == 0) return a == address && !dotted_part_with_leading_zero(host);
    // A host name only as the answer's LOCATION gave it: that name was
    // resolved to the answering gateway when the device was registered.
    std::u16string location_scheme;
    std::string location_host;
    scheme_and_host(location, location_scheme, location_host);
    const char* location_cursor = location_host.c_str();
    cl::dual_ip_adr literal;
    return host == location_host && !(cl::parse_dual_ip(location_cursor, literal) && *location_cursor == 0);
}

cl::http_bounds upnp_device::query_bounds()
{
    cl::http_bounds b;
    b.time_limit = router_query_timeout();
    // The request points at this device's stop event, so a stop also ends a download in progress,
    // and the bounds must not outlive the device.
    b.cancel = &stop_event;
    // url_on_device judges the URL before the request; a redirect followed afterwards would lead
    // to an address nobody compared.
    b.follow_redirects = false;
    return b;
}

std::string upnp_device::model() const
{
    // The text is copied under the lock, because the device's thread may replace it through
    // set_model while another thread asks.
    std::lock_guard<std::mutex> g(text_lock);
    return model_text;
}

void upnp_device::set_model(std::string text)
{
    std::lock_guard<std::mutex> g(text_lock);
    model_text = std::move(text);
}

void upnp_device::load_description()
{
    // Counted before the request, so failed downloads use up the three attempts of run as well.
    ++load_attempts;
    cl::http_request request;
    request.bounds = query_bounds();
    request.execute(cl::to_wide(cl::cp_utf8, location));
    const std::string text = trim(request.response);
    // The cast turns a negative status into a huge number, so it fails the comparison just as 404
    // does.
    if (uint32_t(request.status) < 400 && !text.empty()) {
        cl::trace_write(&cl::msg_tracer, "device xml loaded from " + printable(location) + "\n");
        read_description(text);
        return;
    }
    cl::trace_write(&cl::msg_tracer, cl::format("xml loading error %?/%? for url %?\n", uint32_t(request.status),
                                                uint32_t(request.response.size()), printable(location)));
    if (!request.abort_reason.empty())
        cl::trace_write(&cl::msg_tracer, "   " + printable(request.abort_reason) + "\n");
}

void upnp_device::read_description(const std::string& text)
{
    cl::xml_doc doc;
    // A text that is no XML leaves services empty, and run tries again while attempts remain.
    if (!doc.load_xml(text, true)) return;
    // XPath matches names by namespace, so the two prefixes must be bound before the first
    // selection. The three passes below look for elements without a namespace, in the UPnP one and
    // in the TR-064 one; a pass that finds no root of its kind adds nothing.
    set_selection_namespaces(doc, u"xmlns:tns=\"urn:schemas-upnp-org:device-1-0\" "
                                  u"xmlns:dns=\"urn:dslforum-org:device-1-0\"");
    for (const char16_t* prefix : {u"", u"tns:", u"dns:"}) get_service_urls_ns(doc, prefix);
}

void upnp_device::get_service_urls_ns(cl::xml_doc& doc, const std::u16string& p)
{
    // The prefix goes before each element name: with "tns:" the path is "/tns:root/tns:URLBase".
    std::string base = doc.select_text(u"/" + p + u"root/" + p + u"URLBase");
    // A base elsewhere than on the device itself is not followed.
    if (!base.empty() && !url_on_device(base)) {
        cl::trace_write(&cl::msg_tracer, "URLBase " + printable(base) + " refused: not on the device's address\n");
        base.clear();
    }
    // A missing and a refused URLBase end alike: relative control URLs then build on the root of
    // LOCATION.
    if (base.empty()) base = url_root(location);
    doc.select_nodes(u"/" + p + u"root/" + p + u"device", [&](cl::xml_node_ptr e) {
        eval_device(e, p, base, true);
        return true;
    });
}

// Walks the device tree downwards. Services are filed under the type of the device that directly
// holds them, not under the root's type, and a device without a type is skipped together with the
// devices inside it.
void upnp_device::eval_device(cl::xml_node_ptr e, const std::u16string& p, const std::string& base, bool top)
{
    const std::string type = last_child_text(e, p + u"deviceType");
    if (type.empty()) return;
    cl::xml_doc::select_child_nodes(e, p + u"serviceList/" + p + u"service", [&](cl::xml_node_ptr s) {
        add_service(s, p, type, base);
        return true;
    });
    // The model comes from the root device alone; embedded devices would otherwise overwrite it
    // during the recursion.
    if (top)
        set_model(last_child_text(e, p + u"manufacturer") + "|" + last_child_text(e, p + u"modelName") + "|" +
                  last_child_text(e, p + u"modelNumber"));
    cl::xml_doc::select_child_nodes(e, p + u"deviceList/" + p + u"device", [&](cl::xml_node_ptr d) {
        eval_device(d, p, base, false);
        return true;
    });
}

void upnp_device::add_service(cl::xml_node_ptr s, const std::u16string& p, const std::string& device_type,
                              const std::string& base)
{
    const std::string type = last_child_text(s, p + u"serviceType");
    const std::string control = last_child_text(s, p + u"controlURL");
    if (type.empty() || control.empty()) return;
    std::string url;
    if (control.find("://") != std::string::npos) {
        url = control;   // absolute: used as it is, if it stays on the device
    } else {
        url = base;
        if (!url.empty() && url.back() == '/' && control.front() == '/') url.pop_back();
        else if ((url.empty() || url.back() != '/') && control.front() != '/') url += '/';
        url += control;
    }
    // The test runs on the finished URL, so relative and absolute control URLs pass the same gate.
    if (!url_on_device(url)) {
        cl::trace_write(&cl::msg_tracer, "control URL " + printable(url) + " refused: not on the device's address\n");
        return;
    }
    // A second service with the same pair of types replaces the first one's URL.
    services[device_type + "|" + type] = url;
}

}  // namespace velkond
