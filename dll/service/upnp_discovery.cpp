// upnp_discovery.cpp: the best route's data, the discovery thread that
// searches the route's network with SSDP, the answers it takes (only from the
// gateway itself), the hop addresses the driver reports, and the registry.
#include "dll/service/upnp_gateway.h"

#include <algorithm>
#include <cstring>

#include "common/address/address_parse.h"
#include "common/drvcall/text_command.h"
#include "common/format/format.h"
#include "common/http_client/http_request.h"
#include "common/net/net_socket.h"
#include "common/net/resolve_name.h"
#include "common/text/convert.h"
#include "common/text/number_scan.h"
#include "common/trace/tracer.h"
#include "common/url/url_text.h"
#include "dll/service/driver_link.h"
#include "dll/service/route_info.h"
#include "dll/service/service_globals.h"
#include "platform/com/com.h"
#include "platform/nt/clock.h"
#include "platform/win32/sync/time.h"
#include "platform/win32/sync/wait.h"

namespace velkond {

namespace {

// Seconds that must have passed since the last hop query, by step. refresh_hop_ips moves one step
// per call and stops asking after the last.
constexpr uint32_t hop_schedule[22] = {1, 1, 1, 1, 1, 1, 3, 3, 3, 5, 5, 5, 5, 5, 5, 5, 5, 5, 60, 60, 60, 60};
constexpr uint32_t if_type_ppp = 23;
// After three rounds of searches run stays quiet for silence_ms, then starts counting again.
constexpr uint32_t searches_per_round = 3;
constexpr uint32_t silence_ms = 120000;
constexpr int answer_room = 4096;

// A round sends all three texts: one asks for everything, the other two name the gateway types,
// for devices that answer a search for their own type.
const char* const search_v4[] = {
    "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nST: ssdp:all\r\nMAN: \"ssdp:discover\"\r\nMX: 5\r\n\r\n",
    "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nST: urn:dslforum-org:device:InternetGatewayDevice:1\r\n"
    "MAN: \"ssdp:discover\"\r\nMX: 5\r\n\r\n",
    "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
    "MAN: \"ssdp:discover\"\r\nMX: 5\r\n\r\n"};
const char* const search_v6[] = {
    "M-SEARCH * HTTP/1.1\r\nHOST: [FF02::C]:1900\r\nST: ssdp:all\r\nMAN: \"ssdp:discover\"\r\nMX: 5\r\n\r\n",
    "M-SEARCH * HTTP/1.1\r\nHOST: [FF02::C]:1900\r\nST: urn:dslforum-org:device:InternetGatewayDevice:1\r\n"
    "MAN: \"ssdp:discover\"\r\nMX: 5\r\n\r\n",
    "M-SEARCH * HTTP/1.1\r\nHOST: [FF02::C]:1900\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
    "MAN: \"ssdp:discover\"\r\nMX: 5\r\n\r\n"};

// Includes the line feed, which split_header_lines relies on to drop the second half of a CR LF
// pair.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string trimmed(std::string_view s)
{
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return std::string(s);
}

bool iequals(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
           });
}

bool same_family(const cl::dual_ip_adr& a, const cl::dual_ip_adr& b) { return a.is_ipv4() == b.is_ipv4(); }

int64_t now_seconds() { return nt::system_time() / nt::units_per_second; }

// Reads every datagram waiting on the socket; true when one was read.
bool read_answers(cl::net_socket& s, bool v6, global_routing_info_t& info)
{
    if (s.handle == winsock::invalid_socket) return false;
    char buffer[answer_room];
    cl::dual_ip_adr sender;
    // One call takes one datagram from the non-blocking socket. The loop in run calls again until
    // both sockets return false, and an empty datagram counts as none.
    const int n = s.recv_from(buffer, sizeof buffer, sender, 0);
    if (n < 1) return false;
    info.handle_ssdp_reply(std::string_view(buffer, size_t(n)), v6, sender);
    return true;
}

}  // namespace

// Cuts at each CR and lets trimming remove the LF that then leads the next piece: "ST: a\r\nUSN:
// b" splits into "ST: a" and "\nUSN: b", which is stored as "USN: b". Blank lines are dropped.
std::vector<std::string> split_header_lines(std::string_view text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    // The bound includes text.size(), since a text ending in CR leaves start exactly there; the
    // last piece is then empty and the loop ends at the break.
    while (start <= text.size()) {
        const size_t cr = text.find('\r', start);
        const size_t end = cr == std::string_view::npos ? text.size() : cr;
        std::string line = trimmed(text.substr(start, end - start));
        if (!line.empty()) lines.push_back(std::move(line));
        if (cr == std::string_view::npos) break;
        start = cr + 1;
    }
    return lines;
}

upnp_registry& upnp_devices()
{
    // Allocated and not deleted, so the end of the process runs no device destructors, which would
    // wait for threads.
    static upnp_registry* registry = new upnp_registry;   // devices end with stop_upnp_discovery
    return *registry;
}

global_routing_info_t& routing_info()
{
    static global_routing_info_t info;
    return info;
}

global_routing_info_t::~global_routing_info_t() { stop_thread(5000); }

// Takes no lock itself. Callers either hold it, as set_route does, or run on the discovery thread,
// during whose life the route fields do not change; locking here would block set_route on a mutex
// it already holds.
upnp_route global_routing_info_t::route_of(bool v6) const
{
    upnp_route r;
    if (v6) {
        r.local = cl::dual_ip_adr::from(v6_local);
        r.router = cl::dual_ip_adr::from(v6_router);
        r.if_index = v6_if_index;
        r.router_mac = v6_router_mac;
        r.lan_router = v6_lan_router;
    } else {
        r.local = cl::dual_ip_adr::from(v4_local);
        r.router = cl::dual_ip_adr::from(v4_router);
        r.if_index = if_index;
        r.router_mac = v4_router_mac;
        r.lan_router = v4_lan_router;
    }
    return r;
}

// Takes over a new route for one family. The order matters: stop the discovery thread, change the
// fields, remove the devices of the old route, start the thread anew. An unchanged route returns
// early, so repeated reports do not restart the search.
void global_routing_info_t::set_route(bool v6, uint32_t index, const cl::dual_ip_adr& local,
                                      const cl::dual_ip_adr& router, const cl::eth_adr& router_mac, bool ppp,
                                      bool mobile)
{
    {
        std::lock_guard<std::mutex> g(lock);
        const upnp_route now = route_of(v6);
        if (now.local == local && now.router == router && now.if_index == index && now.router_mac == router_mac)
            return;
    }
    // Called with the lock released, because the thread takes the same lock in its loop and could
    // not finish while it is held here.
    stop_thread(5000);
    upnp_route r;
    {
        std::lock_guard<std::mutex> g(lock);
        if (v6) {
            v6_local = local.ipv6();
            v6_router = router.ipv6();
            v6_if_index = index;
            v6_router_mac = router_mac;
            // A PPP or mobile connection has no router on the local network, so devices of this
            // route get no counter or link polling in upnp_device::run.
            v6_lan_router = !ppp && !mobile;
        } else {
            v4_local = local.ipv4();
            v4_router = router.ipv4();
            if_index = index;
            v4_router_mac = router_mac;
            v4_lan_router = !ppp && !mobile;
        }
        r = route_of(v6);
    }
    // Runs after the lock is released, since destroying devices waits for their threads.
    prune_upnp_devices(r);
    start_thread();
}

// The discovery thread: opens a socket for each family that has a local address, waits for the
// driver, then alternates three search rounds with 120 seconds of silence. The answers go to
// handle_ssdp_reply on this same thread.
void global_routing_info_t::run()
{
    com::co_initialize_ex(nullptr, com::coinit_apartmentthreaded);
    cl::net_socket v4, v6;
    v4.name = "ssdp v4";
    v6.name = "ssdp v6";
    cl::event readable;
    {
        std::lock_guard<std::mutex> g(lock);
        router_text.clear();
        router_usn.clear();
        // A new route starts the hop schedule from its quick first steps.
        hop_step = 0;
        // Non-blocking sockets whose answers set one event.
        if (v4_local != cl::ip_adr{} && !(v4.create(2, 2, 17) && v4.set_multicast(cl::dual_ip_adr::from(v4_local), 5) &&
                                          v4.event_select(readable, winsock::fd_read)))
            v4.close();
        if (v6_local != cl::ipv6_adr{} &&
            !(v6.create(23, 2, 17) && v6.set_multicast(cl::dual_ip_adr::from(v6_local), 5) &&
              v6.event_select(readable, winsock::fd_read)))
            v6.close();
    }
    // refresh_hop_ips sends a command to the driver, so nothing begins before it is open. The 100
    // ms waits are on the stop event, which lets a stop end this phase too.
    bool stopping = false;
    while (!the_driver().is_open() && !stopping) stopping = stop_event.wait_ms(100);
    uint32_t searches_v4 = 0, searches_v6 = 0;
    while (!stopping) {
        {
            // refresh_hop_ips changes hop_addresses, which is_current_gateway reads from other
            // threads, and relies on the caller for the lock.
            std::lock_guard<std::mutex> g(lock);
            refresh_hop_ips();
        }
        bool sent = false;
        if (v4.handle != winsock::invalid_socket && searches_v4 < searches_per_round) {
            for (const char* text : search_v4)
                v4.send_to_v4(text, int(std::strlen(text)), cl::ip_adr{{239, 255, 255, 250}}, 1900, 0);
            ++searches_v4;
            sent = true;
        }
        if (v6.handle != winsock::invalid_socket && searches_v6 < searches_per_round) {
            const cl::ipv6_adr group{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0c}};
            for (const char* text : search_v6)
                v6.send_to(text, int(std::strlen(text)), cl::dual_ip_adr::from(group), 1900, 0);
            ++searches_v6;
            sent = true;
        }
        if (sent) {
            const uint32_t start = win::get_tick_count();
            // The answers' wait also ends at a stop, which need not wait a second longer.
            const win::handle waits[2] = {readable.handle(), stop_event.handle()};
            for (;;) {
                // Reset before reading: a datagram that arrives during the reads sets the event
                // again and the wait returns at once. Reset afterwards, that signal would be lost.
                readable.reset();
                const bool got_v4 = read_answers(v4, false, *this);
                const bool got_v6 = read_answers(v6, true, *this);
                // The wait happens once both sockets are drained. A readable socket is index 0 and
                // continues the loop, while a stop or a second without answers breaks it. Answers
                // arriving later stay queued in the socket until the next round reads them.
                if (!got_v4 && !got_v6 && win::wait_for_multiple_objects(2, waits, false, 1000) != win::wait_object_0)
                    break;
            }
            const uint32_t passed = win::get_tick_count() - start;
            // Keeps rounds at least a second apart when the loop above ended early: after 400 ms
            // another 600 are waited.
            if (passed < 1000) stop_event.wait_ms(1000 - passed);
        } else if (!stop_event.wait_ms(silence_ms)) {
            // Reached when the silence ran its full length; a stop during it makes the wait return
            // true and leaves the counts alone.
            searches_v4 = searches_v6 = 0;
        }
        stopping = stop_requested();
    }
    v4.close();
    v6.close();
    com::co_uninitialize();
}

// Succeeds when all three headers are present and not empty. The outputs may be partly filled on
// failure, so callers must look at the result first; a repeated header overwrites the earlier
// value.
bool parse_ssdp_answer(std::string_view text, std::string& usn, std::string& st, std::string& location)
{
    for (const std::string& line : split_header_lines(text)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string name = trimmed(std::string_view(line).substr(0, colon));
        const std::string value = trimmed(std::string_view(line).substr(colon + 1));
        if (iequals(name, "USN")) usn = value;
        else if (iequals(name, "ST")) st = value;
        else if (iequals(name, "LOCATION")) location = value;
    }
    return !usn.empty() && !st.empty() && !location.empty();
}

// Takes one answer through three gates before registering: it is complete, its sender is the
// router or a known hop, and LOCATION leads back to that same sender. An answer that fails one is
// dropped without a trace line.
void global_routing_info_t::handle_ssdp_reply(std::string_view text, bool v6, const cl::dual_ip_adr& sender)
{
    std::string usn, st, location;
    if (!parse_ssdp_answer(text, usn, st, location)) return;
    // set_route stops this thread before it changes the route, so the route
    // fields hold still here.
    const upnp_route route = route_of(v6);
    // Only the gateway (or a router further up the path) may name a device:
    // another LAN host must not make the service fetch URLs of its choice.
    bool from_gateway = sender == route.router;
    {
        // The lock covers just the look at hop_addresses. It must be free again before the name
        // resolution below, which can take long and would hold up other threads.
        std::lock_guard<std::mutex> g(lock);
        for (const cl::dual_ip_adr& hop : hop_addresses) from_gateway = from_gateway || hop == sender;
    }
    if (!from_gateway) return;
    cl::url_parts parts;
    cl::http_request::split_url(parts, cl::to_wide(cl::cp_utf8, location));
    cl::dual_ip_adr address;
    if (!parts.host.empty()) {
        const std::string host = cl::to_multibyte(cl::cp_utf8, parts.host);
        // A host containing a letter is left to the resolver; one without letters is first read as
        // a literal address.
        if (std::none_of(host.begin(), host.end(), [](char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; })) {
            const char* cursor = host.c_str();
            cl::parse_dual_ip(cursor, address);
        }
        cl::resolve_name(host, address, v6 ? cl::resolve_type::ipv6_only : cl::resolve_type::ipv4_only);
    }
    // The description must come from the answering gateway itself, over HTTP.
    const std::u16string scheme = parts.scheme;
    // With this comparison the address a device is registered under is the address that answered.
    if (address != sender || (scheme != u"http" && scheme != u"https")) return;
    // A device answers several searches with the same USN; registration returns false for the
    // repeats, so each is traced when it is first taken in.
    if (register_upnp_device(usn, st, location, address, route))
        cl::trace_write_w(&cl::msg_tracer, cl::format(u"UPnP device %? %? at %? / %?\n", printable(usn), printable(st),
                                                      printable(location), address));
}

// Asks the driver for the hop addresses when the schedule allows. The caller holds the lock, and
// the list is replaced as a whole, so a failed command leaves it empty.
void global_routing_info_t::refresh_hop_ips()
{
    if (hop_step == -1) return;
    const uint32_t interval = hop_schedule[hop_step];
    // The step advances even when the query is not yet due. From step 21 the next would be 22, the
    // size of the table, so it becomes -1 and later calls return at once until run sets it back to
    // 0.
    hop_step = hop_step + 1 >= int32_t(std::size(hop_schedule)) ? -1 : hop_step + 1;
    const int64_t now = now_seconds();
    if (now - hop_query_time < int64_t(interval)) return;
    // Noted before the command, so a failure also waits for the next interval.
    hop_query_time = now;
    hop_addresses.clear();
    std::u16string reply;
    if (cl::string_ioctl_command(the_driver().get(), text_command_code, u"@ping_hop_ips 5", reply, 1280, false) != 0)
        return;
    size_t at = 0;
    while (at < reply.size()) {
        const size_t blank = reply.find(u' ', at);
        const std::u16string word = reply.substr(at, blank == std::u16string::npos ? std::u16string::npos : blank - at);
        at = blank == std::u16string::npos ? reply.size() : blank + 1;
        if (word.empty()) continue;
        cl::dual_ip_adr a;
        const char16_t* cursor = word.c_str();
        if (!cl::parse_dual_ip_w(cursor, a)) a = {};
        // Drops words that did not parse and the zero address in both its forms, and keeps the
        // list to 64 entries however long the reply is.
        if (!a.is_zero() && a != cl::dual_ip_adr::from(cl::ip_adr{}) && hop_addresses.size() < 64)
            hop_addresses.push_back(a);
    }
}

// True for the route's router and for a known hop. Without strict, a device also passes while no
// hop of its own family is known: with IPv4 hops alone, an IPv6 device is accepted, but an IPv4
// device that is not listed is refused.
bool global_routing_info_t::is_current_gateway(const upnp_device& d, bool strict)
{
    std::lock_guard<std::mutex> g(lock);
    const cl::dual_ip_adr router =
        d.address.is_ipv4() ? cl::dual_ip_adr::from(v4_router) : cl::dual_ip_adr::from(v6_router);
    if (d.address == router) return true;
    bool family_known = false;
    for (const cl::dual_ip_adr& hop : hop_addresses) {
        if (hop == d.address) return true;
        family_known = family_known || same_family(hop, d.address);
    }
    return !strict && !family_known;
}

uint32_t router_query_timeout()
{
    std::u16string value;
    uint32_t ms = 0;
    if (globals().global_ini.get_string(u"param", u"router_query_timeout", value))
        ms = cl::str_to_uint(value, false);
    // A missing setting and a value of 0 both give 30 seconds, so 0 cannot be used to switch the
    // limit off.
    return ms ? ms : 30000;
}

// Makes text from the network fit for one trace line: a line feed becomes the four characters \x0a
// and cannot begin a line of its own. Bytes from 0x80 up pass unchanged, which keeps UTF-8 intact.
std::string printable(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // A plain char may be signed, and bytes from 0x80 up would then be negative and fall under
        // the 0x20 test.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f)
            out += cl::format("\\x%02x", uint32_t(u));
        else
            out += c;
    }
    return out;
}

bool router_info_enabled()
{
    std::u16string value;
    // On unless the setting exists and reads as 0.
    return !globals().global_ini.get_string(u"param", u"router_info", value) || cl::str_to_uint(value, false) != 0;
}

// The way in for route reports. Each record updates one family and leaves the other's route as it
// was; with router info switched off no route is set, so no search is started from here.
void update_routing_info(const route_info_record& r)
{
    if (!router_info_enabled()) return;
    const bool ppp = r.if_type == if_type_ppp, mobile = r.is_mobile != 0;
    if (r.is_ipv6)
        routing_info().set_route(true, r.if_index, cl::dual_ip_adr::from(r.own_ip_v6),
                                 cl::dual_ip_adr::from(r.router_ip_v6), r.router_mac_v6, ppp, mobile);
    else
        routing_info().set_route(false, r.if_index, cl::dual_ip_adr::from(r.own_ip),
                                 cl::dual_ip_adr::from(r.router_ip), r.router_mac, ppp, mobile);
}

namespace {

// Takes the devices out under the registry lock and destroys them after it:
// a device thread may be waiting for that lock, and destroying waits for it.
void destroy_outside(std::vector<std::unique_ptr<upnp_device>>& gone) { gone.clear(); }

// How much a device may claim room: one at the route's router first, a
// gateway type next. A full registry (or a full set of gateway threads)
// gives up a device of a lower rank for a new one, so that other hosts'
// answers, however many, never keep the router's own out.
int room_rank(const upnp_device& d, const cl::dual_ip_adr& router)
{
    // A gateway type at the router ranks 3, another type there 2, a gateway type elsewhere 1 and
    // the rest 0.
    return (d.address == router ? 2 : 0) + (d.is_gateway_type() ? 1 : 0);
}

}  // namespace

bool register_upnp_device(const std::string& usn, const std::string& st, const std::string& location,
                          const cl::dual_ip_adr& address, const upnp_route& route)
{
    // Declared before the guard and so destroyed after it, which is what moves the waiting for
    // device threads out of the lock.
    std::vector<std::unique_ptr<upnp_device>> gone;   // destroyed after the lock is released
    upnp_registry& r = upnp_devices();
    std::lock_guard<std::mutex> g(r.lock);
    // The first registration of a USN stands; a later answer with another location does not change
    // it.
    if (r.devices.count(usn)) return false;
    auto d = std::make_unique<upnp_device>(address, usn, st, location, route);
    const int rank = room_rank(*d, route.router);
    // Gives up the lowest-ranked device that the filter takes, when it ranks below the new one.
    auto give_up_below = [&](auto&& filter) {
        auto victim = r.devices.end();
        // The comparison is strict, so equals never displace each other: in a full registry a
        // newcomer of rank 1 replaces a device of rank 0, and one of rank 0 is refused.
        for (auto it = r.devices.begin(); it != r.devices.end(); ++it)
            if (filter(*it->second) && room_rank(*it->second, route.router) < rank &&
                (victim == r.devices.end() ||
                 room_rank(*it->second, route.router) < room_rank(*victim->second, route.router)))
                victim = it;
        if (victim == r.devices.end()) return false;
        gone.push_back(std::move(victim->second));
        r.devices.erase(victim);
        return true;
    };
    if (d->is_gateway_type()) {
        const size_t threads = size_t(std::count_if(r.devices.begin(), r.devices.end(),
                                                    [](const auto& e) { return e.second->is_gateway_type(); }));
        if (threads >= max_gateway_threads &&
            !give_up_below([](const upnp_device& other) { return other.is_gateway_type(); }))
            return false;
    }
    // When a gateway has just given way above, its place is already free, so a second device is
    // not given up for the same newcomer.
    if (r.devices.size() >= max_upnp_devices && !give_up_below([](const upnp_device&) { return true; }))
        return false;
    // Just the gateway types get a thread here; other devices are merely listed, without a
    // download of their description.
    if (d->is_gateway_type()) d->start();
    r.devices.emplace(usn, std::move(d));
    return true;
}

// Removes the devices found over an older route of the same family. Those of the other family
// stay, as do those whose stored route agrees with the new one in every field.
void prune_upnp_devices(const upnp_route& route)
{
    std::vector<std::unique_ptr<upnp_device>> gone;
    {
        upnp_registry& r = upnp_devices();
        std::lock_guard<std::mutex> g(r.lock);
        for (auto it = r.devices.begin(); it != r.devices.end();) {
            const upnp_device& d = *it->second;
            const bool stays = !same_family(d.router_address, route.local) ||
                               (d.lan_router == route.lan_router && d.own_address == route.local &&
                                d.router_address == route.router && d.if_index == route.if_index &&
                                d.router_mac == route.router_mac);
            if (stays) {
                ++it;
            } else {
                // The pointer is moved out before the erase, which then destroys an empty one; the
                // device itself lives until the lock is released.
                gone.push_back(std::move(it->second));
                it = r.devices.erase(it);
            }
        }
    }
    destroy_outside(gone);
}

void stop_upnp_discovery()
{
    // Discovery ends first, because its thread could otherwise register a new device after the
    // registry was emptied.
    routing_info().stop();
    std::vector<std::unique_ptr<upnp_device>> gone;
    {
        upnp_registry& r = upnp_devices();
        std::lock_guard<std::mutex> g(r.lock);
        for (auto& e : r.devices) gone.push_back(std::move(e.second));
        r.devices.clear();
    }
    destroy_outside(gone);
}

std::string current_router_text()
{
    global_routing_info_t& info = routing_info();
    // The returned text is a copy made under the lock, as run clears the original when a new route
    // starts.
    std::lock_guard<std::mutex> g(info.lock);
    return info.router_text;
}

std::u16string upnp_usage_figures()
{
    if (!router_info_enabled()) return {};
    std::u16string out = upnp_report_params();
    const std::string name = current_router_text();
    // Escaped, so that an "&" or "=" in the router's text cannot be taken for the start of another
    // parameter.
    if (!name.empty()) out += u"&upnp_igdn=" + cl::to_wide(cl::url_escape(name));
    return out;
}

}  // namespace velkond
