// net_socket.h: the library's socket: Winsock calls that remember the last
// error and the socket's family, and trace failures of set-up with the
// socket's name; the Winsock start and stop of the library, and socket
// addresses from the library's dual address.
#pragma once

#include <cstdint>
#include <string>

#include "common/address/address.h"
#include "common/sync/event.h"
#include "platform/net/winsock.h"

namespace cl {

class net_socket {
public:
    static constexpr uint8_t flag_ipv6 = 0x1;        // created for family 23
    static constexpr uint8_t flag_connected = 0x2;   // the last connect succeeded
    static constexpr uint32_t trace_send_failure = 0x80000000;   // send flag: trace a failed send

    net_socket() = default;
    ~net_socket() { close(); }
    net_socket(const net_socket&) = delete;
    net_socket& operator=(const net_socket&) = delete;

    bool create(int family, int type, uint8_t protocol);
    // Addresses alone (IPv4 4 bytes, IPv6 16 bytes) in network order, ports
    // in host order.
    bool bind_v4(const ip_adr& address, uint16_t port);
    bool bind_v6(const ipv6_adr& address, uint16_t port);
    bool connect(const dual_ip_adr& address, uint16_t port);
    bool local_address(dual_ip_adr* address, uint16_t* port);
    int recv(void* buffer, int length, int flags);
    int recv_from(void* buffer, int length, dual_ip_adr& sender, int flags);
    int send_to_sockaddr(const void* data, int length, const winsock::sockaddr_storage& address, uint32_t flags);
    int send_to(const void* data, int length, const dual_ip_adr& address, uint16_t port, uint32_t flags);
    int send_to_v4(const void* data, int length, const ip_adr& address, uint16_t port, uint32_t flags);
    bool event_select(event_base& event, uint32_t mask);
    bool set_broadcast(bool on);
    bool set_dont_fragment(bool on);
    bool set_header_included(bool on);
    bool set_ttl(uint8_t ttl);
    // hops -1 leaves the multicast hop limit as it is.
    bool set_multicast(const dual_ip_adr& local, int32_t hops);
    void close();
    std::string error_text() const;
    std::string log_prefix() const;

    winsock::socket_t handle = winsock::invalid_socket;
    int32_t last_error = 0;
    std::string name;
    uint8_t flags = 0;

private:
    bool is_ipv6() const { return (flags & flag_ipv6) != 0; }
    // One error line: the prefix, the fixed text and the error text.
    void trace_failure(const char* what);
    bool set_int_option(int level, int option, int value, const char* what);
};

// An IPv4 socket address for an IPv4-mapped address, else an IPv6 one; the
// rest of the 128 bytes zero.
void make_sockaddr(winsock::sockaddr_storage& out, const dual_ip_adr& address, uint16_t port);

// The interface index of the adapter that holds the local address (its IPv4
// or IPv6 index by the address's family); 0 when none does.
uint32_t adapter_index_of_address(const dual_ip_adr& address);

// The library's Winsock start (version 2.2) and stop, each once.
bool winsock_init();
bool winsock_cleanup();

// Starts Winsock when built and stops it when destroyed, for the library's
// load-time globals.
class winsock_holder {
public:
    winsock_holder() { winsock_init(); }
    ~winsock_holder() { winsock_cleanup(); }
    winsock_holder(const winsock_holder&) = delete;
    winsock_holder& operator=(const winsock_holder&) = delete;
};

}  // namespace cl
