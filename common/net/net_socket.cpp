// net_socket.cpp: the library's socket over Winsock, its Winsock start and
// stop, socket addresses and the adapter index of a local address.
#include "common/net/net_socket.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "common/address/address_text.h"
#include "common/errtext/error_text.h"
#include "common/format/format.h"
#include "common/trace/tracer.h"
#include "platform/net/ip_helper.h"

namespace cl {
namespace {

// Wraps Winsock calls around one handle: a failing call leaves its code in last_error, from which
// error_text and the trace lines are made. create has to come before the other socket calls, since
// it opens the handle and records the family in flags, the bit by which option setters pick the
// IPv4 or IPv6 level. Ports are swapped to network order while a socket address is built, and the
// send variants meet in send_to_sockaddr. Winsock must be running, here through winsock_init,
// before a socket can be made.
constexpr int ip_level = winsock::ipproto_ip;
constexpr int ipv6_level = winsock::ipproto_ipv6;
// The whole address storage goes to sendto, whatever the family.
constexpr int storage_length = sizeof(winsock::sockaddr_storage);

// Whether this library started Winsock (set by winsock_init, cleared by
// winsock_cleanup).
std::atomic<bool> winsock_started{false};

}  // namespace

void make_sockaddr(winsock::sockaddr_storage& out, const dual_ip_adr& address, uint16_t port)
{
    std::memset(&out, 0, sizeof out);
    // The cast drops what the left shift pushes above 16 bits: port 8080 is 0x1F90, the shifts
    // give 0x1F901F, and 0x901F remains, which a little-endian machine stores in network order as
    // 1F 90.
    const uint16_t net_port = uint16_t(port >> 8 | port << 8);
    if (address.is_ipv4()) {
        winsock::sockaddr_in a{};
        a.family = winsock::af_inet;
        a.port = net_port;
        // An IPv4-mapped address keeps its four IPv4 bytes at offsets 12 to 15, already in network
        // order, so they are copied without a swap.
        std::memcpy(a.addr, address.b.data() + 12, 4);
        std::memcpy(&out, &a, sizeof a);
    } else {
        winsock::sockaddr_in6 a{};
        a.family = winsock::af_inet6;
        a.port = net_port;
        std::memcpy(a.addr, address.b.data(), 16);
        std::memcpy(&out, &a, sizeof a);
    }
}

std::string net_socket::log_prefix() const
{
    return name.empty() ? std::string() : name + ": ";
}

std::string net_socket::error_text() const
{
    // The system text ends in CR LF; a trace line carries none of its own.
    std::string text = cl::error_text(uint32_t(last_error));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// Takes the error from last_error, so callers store the code before calling; the error text
// follows directly, so the fixed text must bring its own separator.
void net_socket::trace_failure(const char* what)
{
    trace_error(log_prefix() + what + error_text());
}

bool net_socket::create(int family, int type, uint8_t protocol)
{
    flags &= uint8_t(~(flag_ipv6 | flag_connected));
    if (family == winsock::af_inet6)
        flags |= flag_ipv6;
    // The object can be used again: a socket still open from an earlier create is closed first, or
    // its handle would be lost.
    if (handle != winsock::invalid_socket) {
        winsock::closesocket(handle);
        handle = winsock::invalid_socket;
    }
    handle = winsock::wsa_socket_w(family, type, protocol, nullptr, 0, 0);
    if (handle == winsock::invalid_socket) {
        // Read at once, because calls made while tracing could replace the thread's Winsock error.
        last_error = winsock::wsa_get_last_error();
        trace_failure("create failed: ");
        return false;
    }
    last_error = 0;
    return true;
}

// The socket must have been created for IPv4, which is not checked here. Port 0 lets the system
// choose a free port, and local_address then tells which one.
bool net_socket::bind_v4(const ip_adr& address, uint16_t port)
{
    winsock::sockaddr_in a{};
    a.family = winsock::af_inet;
    a.port = uint16_t(port >> 8 | port << 8);
    std::memcpy(a.addr, address.b.data(), 4);
    if (winsock::bind(handle, reinterpret_cast<const winsock::sockaddr*>(&a), sizeof a) != 0) {
        last_error = winsock::wsa_get_last_error();
        trace_error(format("%?bind to %? failed: %?", log_prefix(), ipv4_to_string(address), error_text()));
        return false;
    }
    last_error = 0;
    return true;
}

bool net_socket::bind_v6(const ipv6_adr& address, uint16_t port)
{
    winsock::sockaddr_in6 a{};
    a.family = winsock::af_inet6;
    a.port = uint16_t(port >> 8 | port << 8);
    std::memcpy(a.addr, address.b.data(), 16);
    if (winsock::bind(handle, reinterpret_cast<const winsock::sockaddr*>(&a), sizeof a) != 0) {
        last_error = winsock::wsa_get_last_error();
        trace_error(format("%?bind to %? failed: %?", log_prefix(), ipv6_to_string(address), error_text()));
        return false;
    }
    last_error = 0;
    return true;
}

bool net_socket::connect(const dual_ip_adr& address, uint16_t port)
{
    winsock::sockaddr_storage a;
    make_sockaddr(a, address, port);
    const int length = address.is_ipv4() ? int(sizeof(winsock::sockaddr_in)) : int(sizeof(winsock::sockaddr_in6));
    const bool ok = winsock::connect(handle, reinterpret_cast<const winsock::sockaddr*>(&a), length) == 0;
    // A non-blocking connect still under way counts as not connected: it returns false with
    // WSAEWOULDBLOCK in last_error, and the flag stays off even when the connection completes
    // later.
    flags = ok ? uint8_t(flags | flag_connected) : uint8_t(flags & ~flag_connected);
    last_error = ok ? 0 : winsock::wsa_get_last_error();
    return ok;
}

// Either pointer may be null when that part is not wanted. Success leaves last_error as it was,
// and a family other than the two gives port 0 and an untouched address.
bool net_socket::local_address(dual_ip_adr* address, uint16_t* port)
{
    winsock::sockaddr_storage a{};
    int length = sizeof a;
    if (winsock::getsockname(handle, reinterpret_cast<winsock::sockaddr*>(&a), &length) != 0) {
        last_error = winsock::wsa_get_last_error();
        trace_failure("getsockname failed: ");
        return false;
    }
    uint16_t net_port = 0;
    if (a.family == winsock::af_inet) {
        winsock::sockaddr_in v4;
        std::memcpy(&v4, &a, sizeof v4);
        net_port = v4.port;
        if (address)
            *address = dual_ip_adr::from(ip_adr{{v4.addr[0], v4.addr[1], v4.addr[2], v4.addr[3]}});
    } else if (a.family == winsock::af_inet6) {
        winsock::sockaddr_in6 v6;
        std::memcpy(&v6, &a, sizeof v6);
        net_port = v6.port;
        if (address)
            std::memcpy(address->b.data(), v6.addr, 16);
    }
    if (port)
        *port = uint16_t(net_port >> 8 | net_port << 8);
    return true;
}

// On a stream socket 0 can mean that the peer has closed its side; last_error is 0 then too, so
// callers must tell it apart from -1. Failures are not traced.
int net_socket::recv(void* buffer, int length, int recv_flags)
{
    const int n = winsock::recv(handle, static_cast<char*>(buffer), length, recv_flags);
    last_error = n < 0 ? winsock::wsa_get_last_error() : 0;
    return n < 0 ? -1 : n;
}

int net_socket::recv_from(void* buffer, int length, dual_ip_adr& sender, int recv_flags)
{
    winsock::sockaddr_storage from{};
    int from_length = sizeof from;
    const int n = winsock::recvfrom(handle, static_cast<char*>(buffer), length, recv_flags,
                                    reinterpret_cast<winsock::sockaddr*>(&from), &from_length);
    if (n < 0) {
        last_error = winsock::wsa_get_last_error();
        return -1;
    }
    last_error = 0;
    // Whatever is not IPv4 is read as IPv6. Since the storage began zeroed, a call that fills in
    // no sender gives the all-zero address here; the sender's port is not passed on.
    if (from.family == winsock::af_inet) {
        winsock::sockaddr_in v4;
        std::memcpy(&v4, &from, sizeof v4);
        sender = dual_ip_adr::from(ip_adr{{v4.addr[0], v4.addr[1], v4.addr[2], v4.addr[3]}});
    } else {
        winsock::sockaddr_in6 v6;
        std::memcpy(&v6, &from, sizeof v6);
        std::memcpy(sender.b.data(), v6.addr, 16);
    }
    return n;
}

int net_socket::send_to_sockaddr(const void* data, int length, const winsock::sockaddr_storage& address,
                                 uint32_t send_flags)
{
    // The top bit is the library's own request for a trace and must not reach Winsock: send_flags
    // 0x80000000 is passed on as 0.
    const int n = winsock::sendto(handle, static_cast<const char*>(data), length,
                                  int(send_flags & ~trace_send_failure),
                                  reinterpret_cast<const winsock::sockaddr*>(&address), storage_length);
    if (n < 0) {
        last_error = winsock::wsa_get_last_error();
        if (send_flags & trace_send_failure)
            trace_failure("sendto failed: ");
        return -1;
    }
    last_error = 0;
    return n;
}

int net_socket::send_to(const void* data, int length, const dual_ip_adr& address, uint16_t port,
                        uint32_t send_flags)
{
    winsock::sockaddr_storage a;
    make_sockaddr(a, address, port);
    return send_to_sockaddr(data, length, a, send_flags);
}

int net_socket::send_to_v4(const void* data, int length, const ip_adr& address, uint16_t port,
                           uint32_t send_flags)
{
    winsock::sockaddr_storage a{};
    winsock::sockaddr_in v4{};
    v4.family = winsock::af_inet;
    v4.port = uint16_t(port >> 8 | port << 8);
    std::memcpy(v4.addr, address.b.data(), 4);
    std::memcpy(&a, &v4, sizeof v4);
    return send_to_sockaddr(data, length, a, send_flags);
}

bool net_socket::event_select(event_base& event, uint32_t mask)
{
    // WSAEventSelect also switches the socket to non-blocking mode, so later recv and connect
    // calls can fail with WSAEWOULDBLOCK. Success here does not reset last_error.
    if (winsock::wsa_event_select(handle, event.handle(), long(mask)) != 0) {
        last_error = winsock::wsa_get_last_error();
        trace_failure("WSAEventSelect failed: ");
        return false;
    }
    return true;
}

bool net_socket::set_int_option(int level, int option, int value, const char* what)
{
    if (winsock::setsockopt(handle, level, option, reinterpret_cast<const char*>(&value), sizeof value) != 0) {
        last_error = winsock::wsa_get_last_error();
        trace_failure(what);
        return false;
    }
    last_error = 0;
    return true;
}

bool net_socket::set_broadcast(bool on)
{
    return set_int_option(winsock::sol_socket, winsock::so_broadcast, on ? 1 : 0, "setsockopt SO_BROADCAST failed: ");
}

bool net_socket::set_dont_fragment(bool on)
{
    // IPv6 routers never fragment packets, so the request counts as met without a call, whichever
    // value is asked for; last_error keeps its old value.
    if (is_ipv6())
        return true;
    return set_int_option(ip_level, winsock::ip_dontfragment, on ? 1 : 0, "setsockopt IP_DONTFRAGMENT failed: ");
}

bool net_socket::set_header_included(bool on)
{
    return set_int_option(is_ipv6() ? ipv6_level : ip_level, 2, on ? 1 : 0, "setsockopt IP_HDRINCL failed: ");
}

bool net_socket::set_ttl(uint8_t ttl)
{
    return set_int_option(is_ipv6() ? ipv6_level : ip_level, 4, ttl, "setsockopt IP_TTL failed: ");
}

bool net_socket::set_multicast(const dual_ip_adr& local, int32_t hops)
{
    if (is_ipv6()) {
        if (hops != -1 && !set_int_option(ipv6_level, winsock::ipv6_multicast_hops, hops,
                                          "setsockopt IPV6_MULTICAST_HOPS failed: "))
            return false;
        // IPv6 names the interface by index. The lookup gives 0 when no adapter holds the address,
        // and index 0 leaves the choice to the system. If this step fails, a hop limit set above
        // stays in force.
        if (!set_int_option(ipv6_level, winsock::ipv6_multicast_if, int(adapter_index_of_address(local)),
                            "setsockopt IPV6_MULTICAST_IF failed: "))
            return false;
    } else {
        if (hops != -1 &&
            !set_int_option(ip_level, winsock::ip_multicast_ttl, hops, "setsockopt IP_MULTICAST_TTL failed: "))
            return false;
        int address;
        std::memcpy(&address, local.b.data() + 12, 4);
        if (!set_int_option(ip_level, winsock::ip_multicast_if, address, "setsockopt IP_MULTICAST_IF failed: "))
            return false;
    }
    last_error = 0;
    return true;
}

void net_socket::close()
{
    flags &= uint8_t(~flag_connected);
    if (handle != winsock::invalid_socket) {
        winsock::closesocket(handle);
        // Resetting the handle makes a second close, such as the destructor's after an explicit
        // one, do nothing.
        handle = winsock::invalid_socket;
    }
}

uint32_t adapter_index_of_address(const dual_ip_adr& address)
{
    const bool v4 = address.is_ipv4();
    const uint32_t family = uint32_t(v4 ? winsock::af_inet : winsock::af_inet6);
    const uint32_t flags = iphlp::gaa_flag_skip_anycast | iphlp::gaa_flag_skip_multicast |
                           iphlp::gaa_flag_skip_dns_server | iphlp::gaa_flag_skip_friendly_name;
    uint32_t size = 0;
    // The first call has no buffer and is made just for the size it reports, so its error result
    // is ignored. The buffer is then rounded up to whole 8-byte words: 1001 bytes need 126 words,
    // 1008 bytes.
    iphlp::get_adapters_addresses(family, flags, nullptr, nullptr, &size);
    if (size == 0)
        return 0;
    // Aligned for the records the call lays out in it.
    std::vector<uint64_t> buffer((size + 7) / 8);
    auto* adapters = reinterpret_cast<iphlp::ip_adapter_addresses*>(buffer.data());
    // When the table has outgrown the size reported above, this call fails and the answer is 0;
    // there is no second try.
    if (iphlp::get_adapters_addresses(family, flags, nullptr, adapters, &size) != iphlp::no_error)
        return 0;
    for (auto* a = adapters; a; a = a->next) {
        for (auto* u = a->first_unicast_address; u; u = u->next) {
            const winsock::sockaddr* s = u->address.sockaddr;
            if (!s)
                continue;
            if (v4 && s->family == winsock::af_inet &&
                std::memcmp(reinterpret_cast<const winsock::sockaddr_in*>(s)->addr, address.b.data() + 12, 4) == 0)
                return a->if_index;
            // An adapter has separate indexes for IPv4 and IPv6, so the family that matched
            // decides which one is returned.
            if (!v4 && s->family == winsock::af_inet6 &&
                std::memcmp(reinterpret_cast<const winsock::sockaddr_in6*>(s)->addr, address.b.data(), 16) == 0)
                return a->ipv6_if_index;
        }
    }
    return 0;
}

bool winsock_init()
{
    // No count is kept: later calls change nothing, and a single winsock_cleanup undoes any number
    // of winsock_init calls.
    if (winsock_started)
        return true;
    winsock::wsadata data;
    if (winsock::wsa_startup(0x0202, &data) != 0) {
        trace_error(format("Failed to find Winsock %?.%? or later, got only Winsock %?.%?.\n", 2, 2,
                           uint32_t(data.high_version & 0xFF), uint32_t(data.high_version >> 8)));
        return false;
    }
    winsock_started = true;
    return true;
}

bool winsock_cleanup()
{
    if (!winsock_started)
        return true;
    // Cleared before the call, so a failed WSACleanup is not tried again and a later winsock_init
    // starts Winsock anew.
    winsock_started = false;
    return winsock::wsa_cleanup() == 0;
}

}  // namespace cl
