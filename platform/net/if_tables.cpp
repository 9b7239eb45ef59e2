// if_tables.cpp: the interface, neighbour and route tables and the change
// notifications of the IP Helper stand-in over rtnetlink.
#include "platform/net/if_tables.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/net/rtnetlink.h"
#include "platform/win32/registry/registry.h"

namespace iphlp {

namespace {

// Turns the host's links, neighbours and routes into the platform's table rows, dumping them anew
// through netlink at each call. Link rows start in row_of from kernel data and sysfs, then
// machine_description lays the registry's adapter data over them; the older row form is narrowed
// from the newer one. A change notification owns a socket, a stop event and a thread from
// start_notification until cancel_mib_change_notify2 joins the thread and frees them. send_arp
// provokes the kernel into resolving a neighbour and then polls its table.
constexpr char16_t adapter_class_key[] =
    u"SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e972-e325-11ce-bfc1-08002be10318}";

std::u16string widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Sysfs gives Mbit/s and the result is bit/s, so 1000 becomes 1,000,000,000. A missing file, a
// failed read or a value of zero or less gives 0, meaning unknown.
uint64_t link_speed(const std::string& name)
{
    std::ifstream in("/sys/class/net/" + name + "/speed");
    long long mbit = 0;
    if (in >> mbit && mbit > 0)
        return uint64_t(mbit) * 1'000'000;
    return 0;
}

bool read_reg_text(win::hkey key, const char16_t* name, std::u16string& out)
{
    return win::reg_query_text(key, name, out, false, 511);
}

// "{8-4-4-4-12}" into the GUID's bytes (the first three groups little-endian).
bool parse_guid(const std::u16string& text, uint8_t* out)
{
    // 32 hex digits, 4 hyphens and 2 braces make 38 characters. The closing brace also ends the
    // scan below: it is no hex digit, so a text with misplaced hyphens fails before the index
    // leaves the string.
    if (text.size() != 38 || text[0] != u'{' || text[37] != u'}')
        return false;
    uint8_t raw[16];
    size_t at = 1;
    for (int i = 0; i < 16; ++i) {
        if (text[at] == u'-')
            ++at;
        auto hex = [](char16_t c) -> int {
            return c >= u'0' && c <= u'9' ? c - u'0' : c >= u'a' && c <= u'f' ? c - u'a' + 10
                                                   : c >= u'A' && c <= u'F' ? c - u'A' + 10 : -1;
        };
        const int hi = hex(text[at]), lo = hex(text[at + 1]);
        if (hi < 0 || lo < 0)
            return false;
        raw[i] = uint8_t(hi * 16 + lo);
        at += 2;
    }
    // Each entry names the raw byte that goes to that place, so text beginning {00112233-4455-6677
    // is stored as 33 22 11 00 55 44 77 66. The output is written only from here on, so a failed
    // parse leaves the caller's GUID as it was.
    const uint8_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int i = 0; i < 16; ++i)
        out[i] = raw[order[i]];
    return true;
}

// The machine's description of the adapter that serves this host interface
// (a tap adapter names its TAP device): its GUID and description.
void machine_description(const std::string& name, mib_if_row2& row)
{
    win::hkey cls = nullptr;
    if (win::reg_open_key_ex_w(win::hkey_local_machine, adapter_class_key, 0, win::key_read, &cls) != 0)
        return;
    for (uint32_t i = 0;; ++i) {
        char16_t sub[256];
        // The length goes in as the buffer's capacity and comes back as the name's length, so it
        // has to be set again for each subkey.
        uint32_t length = 256;
        if (win::reg_enum_key_ex_w(cls, i, sub, &length, nullptr, nullptr, nullptr, nullptr) != 0)
            break;
        win::hkey key = nullptr;
        if (win::reg_open_key_ex_w(cls, std::u16string(sub, length).c_str(), 0, win::key_read, &key) != 0)
            continue;
        std::u16string tap, guid, description, wire;
        // The conditions run from left to right, so the GUID is parsed into the row only once the
        // TAP name has matched. Without a valid GUID, neither the description, the hardware flag
        // nor the speed is taken from this subkey.
        if (read_reg_text(key, u"TapName", tap) && tap == widen(name) &&
            read_reg_text(key, u"NetCfgInstanceId", guid) && parse_guid(guid, row.interface_guid)) {
            if (read_reg_text(key, u"DriverDesc", description) && !description.empty())
                row.description = description;
            // An adapter of the machine (the driver's) is a hardware interface.
            row.interface_and_oper_status_flags |= if_flag_hardware_interface;
            // The adapter's speed is its wire's, as the adapter reports it.
            if (read_reg_text(key, u"WireName", wire)) {
                std::string narrow;
                for (char16_t c : wire)
                    narrow += c < 0x80 ? char(c) : '?';
                // A wire speed of 0 means unknown, and the row then keeps the speed row_of read
                // from the interface itself.
                if (const uint64_t speed = link_speed(narrow))
                    row.transmit_link_speed = row.receive_link_speed = speed;
            }
        }
        win::reg_close_key(key);
    }
    win::reg_close_key(cls);
}

// The first path runs through the wireless directory, so it opens only if that directory exists,
// although the file read lies beside it. The phy80211 entry must be there as well.
bool is_wireless(const std::string& name)
{
    std::ifstream w("/sys/class/net/" + name + "/wireless/../uevent");
    return w.good() && std::ifstream("/sys/class/net/" + name + "/phy80211/name").good();
}



mib_if_row2 row_of(const netlink::link_entry& l)
{
    mib_if_row2 r;
    r.interface_index = l.index;
    r.alias = widen(l.name);
    r.description = r.alias;
    r.physical_address_length = l.address_length;
    std::memcpy(r.physical_address, l.address, l.address_length);
    r.mtu = l.mtu;
    r.type = interface_type(l);
    r.media_type = r.type == if_type_ieee80211 ? 16 : 0;
    r.physical_medium_type = r.type == if_type_ieee80211 ? 9 : 14;
    r.access_type = 2;   // broadcast
    // Links the host marks as backed by a device (not virtual) count as hardware.
    std::ifstream device("/sys/class/net/" + l.name + "/device/uevent");
    if (device.good())
        r.interface_and_oper_status_flags |= if_flag_hardware_interface;
    // A link counts as up when it is enabled and running and its state is up or unknown. Unknown
    // is accepted because some working links, loopback among them, report no definite state.
    const bool up = (l.flags & IFF_UP) && (l.oper_state == IF_OPER_UP || l.oper_state == IF_OPER_UNKNOWN) &&
                    (l.flags & IFF_RUNNING);
    r.oper_status = up ? if_oper_status_up : if_oper_status_down;
    // Carrier alone is enough for connected, so a link with carrier that is not fully up reads as
    // down yet connected. old_row turns that pair into non-operational rather than disconnected.
    r.media_connect_state = (l.flags & IFF_LOWER_UP) || up ? media_connect_state_connected
                                                          : media_connect_state_disconnected;
    r.transmit_link_speed = r.receive_link_speed = link_speed(l.name);
    // This comes last because it may replace the description and speeds set above; run earlier,
    // its values would be overwritten.
    machine_description(l.name, r);
    return r;
}

uint32_t links(std::vector<netlink::link_entry>& out)
{
    int error = 0;
    return netlink::dump_links(out, error) ? no_error : error_can_not_complete;
}

mib_ifrow old_row(const mib_if_row2& r)
{
    mib_ifrow o;
    o.index = r.interface_index;
    o.type = r.type;
    o.mtu = r.mtu;
    // The older field has 32 bits, so faster links saturate: 10 Gbit/s is 10,000,000,000 and is
    // stored as 4,294,967,295 instead of wrapping.
    o.speed = uint32_t(std::min<uint64_t>(r.transmit_link_speed, 0xFFFFFFFF));
    // The older row holds 8 address bytes; a longer address is cut to its first 8 and the length
    // says 8.
    o.phys_addr_len = std::min<uint32_t>(r.physical_address_length, 8);
    std::memcpy(o.phys_addr, r.physical_address, o.phys_addr_len);
    o.oper_status = r.oper_status == if_oper_status_up ? if_oper_status_operational
                    : r.media_connect_state == media_connect_state_disconnected ? if_oper_status_disconnected
                                                                                : if_oper_status_non_operational;
    for (char16_t c : r.description)
        o.description += c < 0x80 ? char(c) : '?';
    return o;
}

int host_family(uint32_t family)
{
    return family == uint32_t(winsock::af_inet) ? AF_INET : family == uint32_t(winsock::af_inet6) ? AF_INET6
                                                                                                   : AF_UNSPEC;
}

void set_address(sockaddr_inet& a, int family, const uint8_t* bytes)
{
    if (family == AF_INET) {
        a.ipv4.family = uint16_t(winsock::af_inet);
        std::memcpy(a.ipv4.addr, bytes, 4);
    } else {
        a.ipv6.family = uint16_t(winsock::af_inet6);
        std::memcpy(a.ipv6.addr, bytes, 16);
    }
}

}  // namespace

uint32_t interface_type(const netlink::link_entry& l)
{
    switch (l.hardware_type) {
    case ARPHRD_ETHER: return is_wireless(l.name) ? if_type_ieee80211 : if_type_ethernet_csmacd;
    case ARPHRD_LOOPBACK: return if_type_software_loopback;
    case ARPHRD_PPP: return if_type_ppp;
    case ARPHRD_NONE: case ARPHRD_TUNNEL: case ARPHRD_TUNNEL6: case ARPHRD_SIT: return if_type_tunnel;
    case ARPHRD_IEEE80211: return if_type_ieee80211;
    default: return if_type_other;
    }
}

uint32_t get_if_table2(std::vector<mib_if_row2>& out)
{
    std::vector<netlink::link_entry> l;
    if (uint32_t e = links(l))
        return e;
    out.clear();
    for (const auto& link : l)
        out.push_back(row_of(link));
    return no_error;
}

// row.interface_index is the input. The whole link table is dumped, but only the match is built
// into a row, which replaces all of the caller's row; if nothing matches, the row is untouched.
uint32_t get_if_entry2(mib_if_row2& row)
{
    std::vector<netlink::link_entry> l;
    if (uint32_t e = links(l))
        return e;
    for (const auto& link : l)
        if (link.index == row.interface_index) {
            row = row_of(link);
            return no_error;
        }
    return error_not_found;
}

uint32_t get_if_table(std::vector<mib_ifrow>& out)
{
    std::vector<mib_if_row2> rows;
    if (uint32_t e = get_if_table2(rows))
        return e;
    out.clear();
    for (const auto& r : rows)
        out.push_back(old_row(r));
    return no_error;
}

uint32_t get_if_entry(mib_ifrow& row)
{
    mib_if_row2 r;
    r.interface_index = row.index;
    if (uint32_t e = get_if_entry2(r))
        return e;
    row = old_row(r);
    return no_error;
}

uint32_t get_ip_net_table(std::vector<mib_ipnetrow>& out)
{
    std::vector<netlink::neighbour_entry> n;
    int error = 0;
    if (!netlink::dump_neighbours(AF_INET, n, error))
        return error_can_not_complete;
    out.clear();
    for (const auto& e : n) {
        mib_ipnetrow r;
        r.index = e.index;
        r.phys_addr_len = std::min<uint32_t>(e.link_address_length, 8);
        std::memcpy(r.phys_addr, e.link_address, r.phys_addr_len);
        std::memcpy(&r.addr, e.address, 4);
        // Permanent is tested first, so it wins over other bits. Failed and incomplete entries
        // become 2, and the remaining states, such as reachable or stale, become 3.
        r.type = (e.state & NUD_PERMANENT) ? 4 : (e.state & (NUD_FAILED | NUD_INCOMPLETE)) ? 2 : 3;
        out.push_back(r);
    }
    // An empty table is an error here, whereas get_ip_net_table2 reports success with an empty
    // vector.
    return out.empty() ? error_no_data : no_error;
}

uint32_t get_ip_net_table2(uint32_t family, std::vector<mib_ipnet_row2>& out)
{
    std::vector<netlink::neighbour_entry> n;
    int error = 0;
    if (!netlink::dump_neighbours(host_family(family), n, error))
        return error_can_not_complete;
    out.clear();
    for (const auto& e : n) {
        mib_ipnet_row2 r;
        set_address(r.address, e.family, e.address);
        r.interface_index = e.index;
        r.physical_address_length = e.link_address_length;
        std::memcpy(r.physical_address, e.link_address, e.link_address_length);
        out.push_back(r);
    }
    return no_error;
}

uint32_t get_ip_forward_table2(uint32_t family, std::vector<mib_ipforward_row2>& out)
{
    std::vector<netlink::route_entry> routes;
    int error = 0;
    if (!netlink::dump_routes(host_family(family), routes, error))
        return error_can_not_complete;
    out.clear();
    for (const auto& e : routes) {
        if (e.type != RTN_UNICAST)
            continue;
        mib_ipforward_row2 r;
        r.interface_index = e.out_index;
        set_address(r.destination_prefix.prefix, e.family, e.destination);
        r.destination_prefix.prefix_length = e.destination_length;
        const uint8_t zero[16] = {};
        set_address(r.next_hop, e.family, e.has_gateway ? e.gateway : zero);
        r.metric = e.metric;
        r.protocol = e.protocol;
        out.push_back(r);
    }
    return no_error;
}

uint32_t send_arp(uint32_t destination, uint32_t, uint8_t* mac, uint32_t* length)
{
    if (!mac || !length || *length < 6)
        return error_invalid_parameter;
    // Writes mac and length only on a match. The states listed are those in which the kernel holds
    // a link address; incomplete and failed entries are passed over, so the wait below goes on
    // while resolution is under way.
    auto lookup = [&]() {
        std::vector<netlink::neighbour_entry> n;
        int error = 0;
        if (!netlink::dump_neighbours(AF_INET, n, error))
            return false;
        for (const auto& e : n)
            if (std::memcmp(e.address, &destination, 4) == 0 && e.link_address_length == 6 &&
                (e.state & (NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT | NUD_NOARP))) {
                std::memcpy(mac, e.link_address, 6);
                *length = 6;
                return true;
            }
        return false;
    };
    if (lookup())
        return no_error;
    // A datagram towards the neighbour makes the host resolve it.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(9);   // discard
        to.sin_addr.s_addr = destination;
        (void)!::sendto(fd, "", 0, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof to);
        ::close(fd);
    }
    // 30 rounds of 100 ms bound the wait at about 3 seconds, during which the calling thread is
    // blocked.
    for (int i = 0; i < 30; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (lookup())
            return no_error;
    }
    return error_bad_net_name;
}

// ---- change notifications ----------------------------------------------

namespace {

struct notification {
    int socket = -1;
    int stop = -1;
    change_callback callback = nullptr;
    void* context = nullptr;
    std::vector<uint16_t> types;   // RTM_* message types that count
    std::thread thread;
};

void watch(notification* n)
{
    std::vector<char> buffer(1 << 16);
    for (;;) {
        pollfd fds[2] = {{n->socket, POLLIN, 0}, {n->stop, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0)
            continue;
        // Stop is looked at before the socket, so changes still queued when cancellation is seen
        // are not reported.
        if (fds[1].revents)
            return;
        bool changed = false;
        ssize_t got;
        // Drains the socket before calling back, so a burst of messages gives one callback. One
        // read can return several messages, hence the inner walk.
        while ((got = ::recv(n->socket, buffer.data(), buffer.size(), MSG_DONTWAIT)) > 0) {
            size_t left = size_t(got);
            for (auto* m = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(m, left); m = NLMSG_NEXT(m, left))
                for (uint16_t t : n->types)
                    changed |= m->nlmsg_type == t;
        }
        // The callback gets neither a row nor a kind of change, so it has to read the tables again
        // to learn what is different.
        if (changed)
            n->callback(n->context, nullptr, 0);
    }
}

uint32_t start_notification(std::vector<uint16_t> types, change_callback callback, void* context, bool initial,
                            notification_handle* handle)
{
    if (!callback || !handle)
        return error_invalid_parameter;
    auto* n = new notification;
    n->socket = netlink::open_change_socket();
    n->stop = ::eventfd(0, EFD_CLOEXEC);
    if (n->socket < 0 || n->stop < 0) {
        if (n->socket >= 0)
            ::close(n->socket);
        if (n->stop >= 0)
            ::close(n->stop);
        delete n;
        return error_not_enough_memory;
    }
    n->callback = callback;
    n->context = context;
    n->types = std::move(types);
    // The initial call runs on the caller's thread before the watching thread exists, so the two
    // cannot overlap. The socket is already open, so messages arriving meanwhile wait in it.
    if (initial)
        callback(context, nullptr, 0);
    // The thread reads the fields without a lock, so all of them must be set before it starts.
    n->thread = std::thread(watch, n);
    *handle = n;
    return no_error;
}

}  // namespace

uint32_t notify_route_change2(uint16_t, change_callback callback, void* context, bool initial,
                              notification_handle* handle)
{
    return start_notification({RTM_NEWROUTE, RTM_DELROUTE}, callback, context, initial, handle);
}

uint32_t notify_unicast_ip_address_change(uint16_t, change_callback callback, void* context, bool initial,
                                          notification_handle* handle)
{
    return start_notification({RTM_NEWADDR, RTM_DELADDR}, callback, context, initial, handle);
}

uint32_t notify_ip_interface_change(uint16_t, change_callback callback, void* context, bool initial,
                                    notification_handle* handle)
{
    return start_notification({RTM_NEWLINK, RTM_DELLINK}, callback, context, initial, handle);
}

// Must not be called from the callback, since the thread would then be joining itself. The handle
// is freed here and must not be used again.
uint32_t cancel_mib_change_notify2(notification_handle handle)
{
    auto* n = static_cast<notification*>(handle);
    if (!n)
        return error_invalid_parameter;
    // Nothing reads the event's counter, so it stays readable and the stop is seen even if the
    // thread is in a callback or not yet in poll.
    const uint64_t one = 1;
    (void)!::write(n->stop, &one, sizeof one);
    // Joining comes before closing and deleting, because the thread uses both descriptors and the
    // object until it returns.
    if (n->thread.joinable())
        n->thread.join();
    ::close(n->socket);
    ::close(n->stop);
    delete n;
    return no_error;
}

}  // namespace iphlp
