// route_command.cpp: "ndisframe route": builds the 1468-byte route record
// that the service hands the driver for an interface, from the simulated
// adapter's own description in the machine root (interface GUID, interface
// index, MAC) and the addresses given on the command line, and sends it
// through the control device's routes request (0x80002008); with an IPv6
// address a second record, the interface's IPv6 side, follows. The ping
// destination is the far end of the adapter's simulated path, else the
// router. "--none"
// sends the empty request, which drops every LAN port.
#include "platform/ndis/tool/route_command.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <array>
#include <optional>

#include "platform/machine/text.h"
#include "platform/ndis/sim_registry.h"
#include "platform/win32/device/device_io.h"
#include "platform/win32/sync/win_error.h"

namespace frame_tool {

const char* const route_usage =
    "       ndisframe [--root DIR] route ADAPTER [--ip A.B.C.D/LEN] [--router A.B.C.D]\n"
    "                 [--router-mac XX:XX:XX:XX:XX:XX] [--ip6 ADDR/LEN] [--router6 ADDR]\n"
    "                 [--router-mac6 XX:XX:XX:XX:XX:XX] [--type N] [--name TEXT]\n"
    "                 (--ip6 adds the IPv6 side; its router is the prefix's first host and\n"
    "                 has the IPv4 router's MAC unless --router6 and --router-mac6 say otherwise)\n"
    "       ndisframe [--root DIR] route --none\n";

namespace {

constexpr uint32_t route_record_size = 1468;
constexpr uint32_t routes_request = 0x80002008;
constexpr char16_t control_device[] = u"\\\\.\\KORVALUNE$D";

int fail(const std::string& text)
{
    std::fprintf(stderr, "ndisframe: %s\n", text.c_str());
    return 1;
}

int usage()
{
    std::fputs("usage:\n", stderr);
    std::fputs(route_usage, stderr);
    return 2;
}

// A bad command line: the sentence that names what is wrong.
int refuse(const std::string& text)
{
    std::fprintf(stderr, "ndisframe: %s\n", text.c_str());
    return 2;
}

struct route_options {
    std::string adapter;
    uint8_t ip[4] = {192, 168, 1, 10};
    uint32_t prefix = 24;
    std::optional<std::array<uint8_t, 4>> router;
    uint8_t router_mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    uint32_t type = 6;   // Ethernet
    std::optional<std::u16string> name;
    // The IPv6 side, when --ip6 gives it.
    std::optional<std::array<uint8_t, 16>> ip6;
    uint32_t prefix6 = 64;
    std::optional<std::array<uint8_t, 16>> router6;
    std::optional<std::array<uint8_t, 6>> router_mac6;
};

// An address of the family given (AF_INET: 4 bytes, AF_INET6: 16) in
// network order; out is left alone when the text is not one.
bool parse_address(int family, const std::string& text, uint8_t* out)
{
    uint8_t bytes[16];
    if (inet_pton(family, text.c_str(), bytes) != 1)
        return false;
    std::memcpy(out, bytes, family == AF_INET ? 4 : 16);
    return true;
}

bool parse_ipv4(const std::string& text, uint8_t* out) { return parse_address(AF_INET, text, out); }
bool parse_ipv6(const std::string& text, uint8_t* out) { return parse_address(AF_INET6, text, out); }

bool parse_mac(const std::string& text, uint8_t* out)
{
    unsigned v[6];
    char end;
    if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &end) != 6)
        return false;
    for (int i = 0; i < 6; ++i)
        out[i] = uint8_t(v[i]);
    return true;
}

bool parse_number(const std::string& text, uint32_t limit, uint32_t& out)
{
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    if (v > limit)
        return false;
    out = uint32_t(v);
    return true;
}

// "{3F2A6C1E-8B4D-4E7A-9C05-D1E2F3A4B5C6}" in the record's layout: the
// first three groups little-endian, the last eight bytes as written.
bool parse_guid(const std::u16string& text, uint8_t* out)
{
    std::string narrow;
    for (char16_t c : text) {
        if (c > 0x7F)
            return false;
        narrow += char(c);
    }
    unsigned d1, d2, d3, b[8];
    char end;
    if (std::sscanf(narrow.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}%c", &d1, &d2, &d3, &b[0], &b[1], &b[2],
                    &b[3], &b[4], &b[5], &b[6], &b[7], &end) != 11)
        return false;
    const uint32_t data1 = d1;
    const uint16_t data2 = uint16_t(d2), data3 = uint16_t(d3);
    std::memcpy(out, &data1, 4);
    std::memcpy(out + 4, &data2, 2);
    std::memcpy(out + 6, &data3, 2);
    for (int i = 0; i < 8; ++i)
        out[8 + i] = uint8_t(b[i]);
    return true;
}

// The options, or the sentence that says what is wrong with them.
std::optional<route_options> parse(const std::vector<std::string>& args, std::string& wrong)
{
    route_options o;
    if (args.empty() || args[0].empty() || args[0][0] == '-') {
        wrong = "route needs the adapter's key name (\"0001\") or --none first";
        return std::nullopt;
    }
    o.adapter = args[0];
    for (size_t i = 1; i < args.size(); i += 2) {
        const std::string& key = args[i];
        if (i + 1 >= args.size()) {
            wrong = key + " needs a value after it";
            return std::nullopt;
        }
        const std::string& value = args[i + 1];
        auto bad = [&](const char* wanted) {
            wrong = key + " takes " + wanted + ", not '" + value + "'";
            return std::nullopt;
        };
        if (key == "--ip") {
            const size_t slash = value.find('/');
            if (slash == std::string::npos || !parse_ipv4(value.substr(0, slash), o.ip) ||
                !parse_number(value.substr(slash + 1), 32, o.prefix))
                return bad("an IPv4 address and its prefix length (192.168.1.10/24)");
        } else if (key == "--router") {
            std::array<uint8_t, 4> r{};
            if (!parse_ipv4(value, r.data()))
                return bad("an IPv4 address (192.168.1.1)");
            o.router = r;
        } else if (key == "--router-mac") {
            if (!parse_mac(value, o.router_mac))
                return bad("a MAC address (02:00:00:00:00:01)");
        } else if (key == "--ip6") {
            const size_t slash = value.find('/');
            std::array<uint8_t, 16> a{};
            if (slash == std::string::npos || !parse_ipv6(value.substr(0, slash), a.data()) ||
                !parse_number(value.substr(slash + 1), 128, o.prefix6) || a == std::array<uint8_t, 16>{})
                return bad("an IPv6 address and its prefix length (2001:db8::10/64)");
            o.ip6 = a;
        } else if (key == "--router6") {
            std::array<uint8_t, 16> r{};
            if (!parse_ipv6(value, r.data()) || r == std::array<uint8_t, 16>{})
                return bad("an IPv6 address (2001:db8::1)");
            o.router6 = r;
        } else if (key == "--router-mac6") {
            std::array<uint8_t, 6> m{};
            if (!parse_mac(value, m.data()) || m == std::array<uint8_t, 6>{})
                return bad("a MAC address other than all zero (02:00:00:00:00:01)");
            o.router_mac6 = m;
        } else if (key == "--type") {
            if (!parse_number(value, 0xFFFFFFFF, o.type))
                return bad("an interface type number (6 for Ethernet)");
        } else if (key == "--name") {
            // Plain ASCII, at most the record's 256 units.
            std::u16string wide;
            for (unsigned char c : value) {
                if (c < 0x20 || c > 0x7E)
                    return bad("a name of printable ASCII characters");
                wide += char16_t(c);
            }
            if (wide.size() > 256)
                return bad("a name of at most 256 characters");
            o.name = wide;
        } else {
            wrong = "route takes --ip, --router, --router-mac, --ip6, --router6, --router-mac6, --type and --name, "
                    "not '" + key + "'";
            return std::nullopt;
        }
    }
    if ((o.router6 || o.router_mac6) && !o.ip6) {
        wrong = "--router6 and --router-mac6 describe the IPv6 side, which --ip6 gives";
        return std::nullopt;
    }
    return o;
}

// Sends the request; the driver's refusal is reported with its error.
int send_routes(const std::vector<uint8_t>& body, const std::string& done)
{
    win::handle device = win::open_device(control_device, false);
    if (device == win::invalid_handle_value)
        return fail("the driver's control device does not answer (is nthost running on this root?)");
    uint32_t returned = 0;
    const bool ok = win::device_io_control(device, routes_request, body.data(), uint32_t(body.size()), nullptr, 0,
                                           &returned, nullptr);
    const uint32_t error = ok ? 0 : win::get_last_error();
    win::close_handle(device);
    if (!ok)
        return fail("the driver refused the routes request (error " + std::to_string(error) + ")");
    std::printf("ndisframe: %s\n", done.c_str());
    return 0;
}

void put(std::vector<uint8_t>& record, size_t offset, const void* data, size_t n)
{
    std::memcpy(record.data() + offset, data, n);
}

}  // namespace

int route_command(const std::vector<std::string>& args)
{
    if (args.size() == 1 && args[0] == "--none")
        return send_routes({}, "empty routes request sent");
    if (args.empty())
        return usage();
    std::string wrong;
    std::optional<route_options> o = parse(args, wrong);
    if (!o)
        return refuse(wrong);

    std::vector<std::string> notes;
    std::optional<ndis::described_adapter> found;
    for (ndis::described_adapter& a : ndis::adapters_in_registry(notes)) {
        std::string key;
        machine::to_utf8(a.description.key_name, key);
        if (key == o->adapter)
            found = a;
    }
    if (!found)
        return fail("the machine root describes no adapter " + o->adapter);
    const ndis::adapter_description& d = found->description;

    uint8_t mask[4] = {};
    for (uint32_t bit = 0; bit < o->prefix; ++bit)
        mask[bit / 8] |= uint8_t(0x80 >> (bit % 8));
    uint8_t net[4];
    for (int i = 0; i < 4; ++i)
        net[i] = o->ip[i] & mask[i];
    // Without --router: the first host of the subnet.
    std::array<uint8_t, 4> router = o->router.value_or(std::array<uint8_t, 4>{net[0], net[1], net[2], uint8_t(net[3] | 1)});

    // What both families' records carry: the interface itself.
    std::vector<uint8_t> common(route_record_size, 0);
    put(common, 0, &o->type, 4);
    put(common, 8, &d.if_index, 4);
    if (!parse_guid(d.net_cfg_instance_id, common.data() + 916))
        return fail("the NetCfgInstanceId of adapter " + o->adapter + " is not a GUID");
    put(common, 944, d.mac, 6);
    const std::u16string name = o->name.value_or(d.instance_name.substr(0, 256));
    put(common, 956, name.data(), name.size() * 2);

    std::vector<uint8_t> body = common;
    put(body, 12, router.data(), 4);
    put(body, 16, o->ip, 4);
    put(body, 20, net, 4);
    put(body, 24, mask, 4);
    // The interface's pings go to the simulated path's far end, else to the
    // router, which answers them.
    const ndis::ipv4_address far_end = found->backend == u"sim" ? found->path.far_end : ndis::ipv4_address{};
    put(body, 28, far_end != ndis::ipv4_address{} ? far_end.data() : router.data(), 4);
    // The primary address leads the list of the interface's addresses.
    put(body, 84, o->ip, 4);
    put(body, 148, mask, 4);
    put(body, 212, net, 4);
    put(body, 932, o->router_mac, 6);

    char line[320];
    int at = std::snprintf(line, sizeof line,
                           "route record%s sent for adapter %s (ifindex %u, %u.%u.%u.%u/%u via %u.%u.%u.%u "
                           "%02x:%02x:%02x:%02x:%02x:%02x",
                           o->ip6 ? "s" : "", o->adapter.c_str(), d.if_index, o->ip[0], o->ip[1], o->ip[2], o->ip[3],
                           o->prefix, router[0], router[1], router[2], router[3], o->router_mac[0], o->router_mac[1],
                           o->router_mac[2], o->router_mac[3], o->router_mac[4], o->router_mac[5]);
    if (o->ip6) {
        // The IPv6 side is a record of its own, sent after the IPv4 one.
        std::array<uint8_t, 16> prefix{};
        for (uint32_t bit = 0; bit < o->prefix6; ++bit)
            prefix[bit / 8] |= uint8_t((*o->ip6)[bit / 8] & (0x80 >> (bit % 8)));
        // Without --router6: the first host of the prefix.
        std::array<uint8_t, 16> router6 = prefix;
        router6[15] |= 1;
        router6 = o->router6.value_or(router6);
        std::array<uint8_t, 6> mac6;
        std::memcpy(mac6.data(), o->router_mac, 6);
        mac6 = o->router_mac6.value_or(mac6);
        std::vector<uint8_t> v6 = common;
        put(v6, 32, &o->prefix6, 4);
        put(v6, 36, router6.data(), 16);
        put(v6, 52, o->ip6->data(), 16);
        put(v6, 68, router6.data(), 16);   // the router answers the interface's pings
        // The interface's prefixes: the one of its address, masked to its length.
        put(v6, 276, prefix.data(), 16);
        put(v6, 788, &o->prefix6, 4);
        put(v6, 938, mac6.data(), 6);
        v6[950] = 1;
        body.insert(body.end(), v6.begin(), v6.end());
        char ip_text[INET6_ADDRSTRLEN], router_text[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, o->ip6->data(), ip_text, sizeof ip_text);
        inet_ntop(AF_INET6, router6.data(), router_text, sizeof router_text);
        at += std::snprintf(line + at, sizeof line - size_t(at), ", %s/%u via %s %02x:%02x:%02x:%02x:%02x:%02x", ip_text,
                            o->prefix6, router_text, mac6[0], mac6[1], mac6[2], mac6[3], mac6[4], mac6[5]);
    }
    std::snprintf(line + at, sizeof line - size_t(at), ")");
    return send_routes(body, line);
}

}  // namespace frame_tool
