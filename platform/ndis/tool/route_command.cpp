// route_command.cpp: "ndisframe route": builds the 1468-byte route record
// that the service hands the driver for an interface, from the simulated
// adapter's own description in the machine root (interface GUID, interface
// index, MAC) and the addresses given on the command line, and sends it
// through the control device's routes request (0x80002008). "--none" sends
// the empty request, which drops every LAN port.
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
    "                 [--router-mac XX:XX:XX:XX:XX:XX] [--type N] [--name TEXT]\n"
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

struct route_options {
    std::string adapter;
    uint8_t ip[4] = {192, 168, 1, 10};
    uint32_t prefix = 24;
    std::optional<std::array<uint8_t, 4>> router;
    uint8_t router_mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    uint32_t type = 6;   // Ethernet
    std::optional<std::u16string> name;
};

bool parse_ipv4(const std::string& text, uint8_t* out)
{
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1)
        return false;
    std::memcpy(out, &a, 4);
    return true;
}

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

std::optional<route_options> parse(const std::vector<std::string>& args)
{
    route_options o;
    if (args.empty() || args[0].empty() || args[0][0] == '-')
        return std::nullopt;
    o.adapter = args[0];
    for (size_t i = 1; i < args.size(); i += 2) {
        if (i + 1 >= args.size())
            return std::nullopt;
        const std::string& key = args[i];
        const std::string& value = args[i + 1];
        if (key == "--ip") {
            const size_t slash = value.find('/');
            if (slash == std::string::npos || !parse_ipv4(value.substr(0, slash), o.ip) ||
                !parse_number(value.substr(slash + 1), 32, o.prefix))
                return std::nullopt;
        } else if (key == "--router") {
            std::array<uint8_t, 4> r{};
            if (!parse_ipv4(value, r.data()))
                return std::nullopt;
            o.router = r;
        } else if (key == "--router-mac") {
            if (!parse_mac(value, o.router_mac))
                return std::nullopt;
        } else if (key == "--type") {
            if (!parse_number(value, 0xFFFFFFFF, o.type))
                return std::nullopt;
        } else if (key == "--name") {
            // Plain ASCII, at most the record's 256 units.
            std::u16string wide;
            for (unsigned char c : value) {
                if (c < 0x20 || c > 0x7E)
                    return std::nullopt;
                wide += char16_t(c);
            }
            if (wide.size() > 256)
                return std::nullopt;
            o.name = wide;
        } else {
            return std::nullopt;
        }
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
    std::optional<route_options> o = parse(args);
    if (!o)
        return usage();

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

    std::vector<uint8_t> record(route_record_size, 0);
    put(record, 0, &o->type, 4);
    put(record, 8, &d.if_index, 4);
    put(record, 12, router.data(), 4);
    put(record, 16, o->ip, 4);
    put(record, 20, net, 4);
    put(record, 24, mask, 4);
    put(record, 28, router.data(), 4);   // the router answers the interface's pings
    // The primary address leads the list of the interface's addresses.
    put(record, 84, o->ip, 4);
    put(record, 148, mask, 4);
    put(record, 212, net, 4);
    if (!parse_guid(d.net_cfg_instance_id, record.data() + 916))
        return fail("the NetCfgInstanceId of adapter " + o->adapter + " is not a GUID");
    put(record, 932, o->router_mac, 6);
    put(record, 944, d.mac, 6);
    const std::u16string name = o->name.value_or(d.instance_name.substr(0, 256));
    put(record, 956, name.data(), name.size() * 2);

    char line[160];
    std::snprintf(line, sizeof line,
                  "route record sent for adapter %s (ifindex %u, %u.%u.%u.%u/%u via %u.%u.%u.%u "
                  "%02x:%02x:%02x:%02x:%02x:%02x)",
                  o->adapter.c_str(), d.if_index, o->ip[0], o->ip[1], o->ip[2], o->ip[3], o->prefix, router[0],
                  router[1], router[2], router[3], o->router_mac[0], o->router_mac[1], o->router_mac[2],
                  o->router_mac[3], o->router_mac[4], o->router_mac[5]);
    return send_routes(record, line);
}

}  // namespace frame_tool
