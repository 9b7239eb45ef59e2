// winsock.h: the Winsock 2 calls that the programs make: start-up and
// clean-up, sockets with the platform's address layouts and option numbers,
// event selection, name lookup, and the Winsock error codes (their texts are
// in the system message table); over BSD sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace winsock {

using socket_t = uintptr_t;
inline constexpr socket_t invalid_socket = ~socket_t(0);
inline constexpr int socket_error = -1;

// Address families, socket types and protocols as the platform numbers them.
inline constexpr int af_unspec = 0;
inline constexpr int af_inet = 2;
inline constexpr int af_inet6 = 23;
inline constexpr int sock_stream = 1;
inline constexpr int sock_dgram = 2;
inline constexpr int sock_raw = 3;
inline constexpr int ipproto_ip = 0;
inline constexpr int ipproto_icmp = 1;
inline constexpr int ipproto_tcp = 6;
inline constexpr int ipproto_udp = 17;
inline constexpr int ipproto_ipv6 = 41;
inline constexpr int ipproto_icmpv6 = 58;
inline constexpr int ipproto_raw = 255;

// Option levels and names.
inline constexpr int sol_socket = 0xFFFF;
inline constexpr int so_reuseaddr = 0x4;
inline constexpr int so_broadcast = 0x20;
inline constexpr int so_sndbuf = 0x1001;
inline constexpr int so_rcvbuf = 0x1002;
inline constexpr int ip_hdrincl = 2;
inline constexpr int ip_ttl = 4;
inline constexpr int ip_multicast_if = 9;
inline constexpr int ip_multicast_ttl = 10;
inline constexpr int ip_dontfragment = 14;
inline constexpr int ipv6_hdrincl = 2;
inline constexpr int ipv6_unicast_hops = 4;
inline constexpr int ipv6_multicast_if = 9;
inline constexpr int ipv6_multicast_hops = 10;

// Flags of recv and send.
inline constexpr int msg_oob = 0x1;
inline constexpr int msg_peek = 0x2;

// Network events of event_select.
inline constexpr long fd_read = 0x01;
inline constexpr long fd_write = 0x02;
inline constexpr long fd_oob = 0x04;
inline constexpr long fd_accept = 0x08;
inline constexpr long fd_connect = 0x10;
inline constexpr long fd_close = 0x20;

// Error codes.
inline constexpr int wsaeintr = 10004;
inline constexpr int wsaebadf = 10009;
inline constexpr int wsaeacces = 10013;
inline constexpr int wsaefault = 10014;
inline constexpr int wsaeinval = 10022;
inline constexpr int wsaemfile = 10024;
inline constexpr int wsaewouldblock = 10035;
inline constexpr int wsaeinprogress = 10036;
inline constexpr int wsaealready = 10037;
inline constexpr int wsaenotsock = 10038;
inline constexpr int wsaedestaddrreq = 10039;
inline constexpr int wsaemsgsize = 10040;
inline constexpr int wsaeprototype = 10041;
inline constexpr int wsaenoprotoopt = 10042;
inline constexpr int wsaeprotonosupport = 10043;
inline constexpr int wsaesocktnosupport = 10044;
inline constexpr int wsaeopnotsupp = 10045;
inline constexpr int wsaepfnosupport = 10046;
inline constexpr int wsaeafnosupport = 10047;
inline constexpr int wsaeaddrinuse = 10048;
inline constexpr int wsaeaddrnotavail = 10049;
inline constexpr int wsaenetdown = 10050;
inline constexpr int wsaenetunreach = 10051;
inline constexpr int wsaenetreset = 10052;
inline constexpr int wsaeconnaborted = 10053;
inline constexpr int wsaeconnreset = 10054;
inline constexpr int wsaenobufs = 10055;
inline constexpr int wsaeisconn = 10056;
inline constexpr int wsaenotconn = 10057;
inline constexpr int wsaeshutdown = 10058;
inline constexpr int wsaetimedout = 10060;
inline constexpr int wsaeconnrefused = 10061;
inline constexpr int wsaehostunreach = 10065;
inline constexpr int wsasysnotready = 10091;
inline constexpr int wsavernotsupported = 10092;
inline constexpr int wsanotinitialised = 10093;
inline constexpr int wsahost_not_found = 11001;
inline constexpr int wsatry_again = 11002;
inline constexpr int wsano_recovery = 11003;
inline constexpr int wsano_data = 11004;

// Socket addresses in the platform's layout: the family in host order,
// port and address in network order.
struct sockaddr {
    uint16_t family;
    char data[14];
};
struct sockaddr_in {
    uint16_t family;
    uint16_t port;
    uint8_t addr[4];
    char zero[8];
};
struct sockaddr_in6 {
    uint16_t family;
    uint16_t port;
    uint32_t flowinfo;
    uint8_t addr[16];
    uint32_t scope_id;
};
struct sockaddr_storage {
    uint16_t family;
    char data[126];
};
static_assert(sizeof(sockaddr_in) == 16 && sizeof(sockaddr_in6) == 28 && sizeof(sockaddr_storage) == 128);

struct wsadata {
    uint16_t version = 0;
    uint16_t high_version = 0;
    char description[257] = {};
    char system_status[129] = {};
};

struct addrinfo {
    int flags = 0;
    int family = 0;
    int socktype = 0;
    int protocol = 0;
    size_t addrlen = 0;
    char* canonname = nullptr;
    sockaddr* addr = nullptr;
    addrinfo* next = nullptr;
};

struct network_events {
    long events = 0;
    int errors[10] = {};
};

// Start-ups are counted; each needs its clean-up. Version 2.2 is served
// (anything from 1.1 up is accepted and answered with 2.2).
int wsa_startup(uint16_t version, wsadata* data);
int wsa_cleanup();
int wsa_get_last_error();
void wsa_set_last_error(int code);
// WSAAddressToStringW of an IPv4 or IPv6 address: "a.b.c.d" or the IPv6
// text, with ":port" (IPv6 in brackets) when a port is set and "%scope"
// for a scope id. *length is the room in characters, the terminator
// counted; too little room gives -1 with wsaefault and the length needed.
int wsa_address_to_string_w(const sockaddr* address, uint32_t address_length, void* protocol_info, char16_t* out,
                            uint32_t* length);

socket_t wsa_socket_w(int family, int type, int protocol, void* info, uint32_t group, uint32_t flags);
int bind(socket_t s, const sockaddr* address, int length);
int connect(socket_t s, const sockaddr* address, int length);
int getsockname(socket_t s, sockaddr* address, int* length);
int recv(socket_t s, char* buffer, int length, int flags);
int recvfrom(socket_t s, char* buffer, int length, int flags, sockaddr* from, int* from_length);
int send(socket_t s, const char* buffer, int length, int flags);
int sendto(socket_t s, const char* buffer, int length, int flags, const sockaddr* to, int to_length);
int setsockopt(socket_t s, int level, int name, const char* value, int length);
int closesocket(socket_t s);

// Associates the socket's network events with an event handle (a Win32
// event) and makes it non-blocking; a mask of 0 cancels. An event is
// recorded once and raised again only after the call that re-enables it
// (recv for fd_read, send for fd_write), as the platform does.
int wsa_event_select(socket_t s, void* event, long mask);
// The events recorded since the last call; the event handle, when given,
// is reset.
int wsa_enum_network_events(socket_t s, void* event, network_events* out);

// Name lookup with the platform's family numbers; 0 or a Winsock error.
int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result);
void freeaddrinfo(addrinfo* list);

}  // namespace winsock
