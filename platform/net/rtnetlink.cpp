// rtnetlink.cpp: one request and its answers over a routing netlink socket:
// interface and address dumps and route look-ups.
#include "platform/net/rtnetlink.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

namespace iphlp::netlink {
namespace {

// Builds routing netlink requests as byte vectors, sends each over a fresh socket and turns the
// kernel's answers into plain entries. The dump functions and get_route fill in a header and a
// body, then call exchange, which owns the socket, walks the received messages and passes those
// that are not end or error marks to a lambda. The lambda checks type and length, reads the fixed
// body and then the attributes. Results gather in a local and reach out only when exchange
// succeeds, so a failed call leaves the caller's data as it was. open_change_socket stands apart
// and hands its descriptor to the caller.
class netlink_socket {
public:
    // A failed socket call does not throw: fd is then negative, and exchange reads errno straight
    // after construction.
    netlink_socket() : fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
    ~netlink_socket()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // The destructor closes fd, so a copy would close the same descriptor twice.
    netlink_socket(const netlink_socket&) = delete;
    netlink_socket& operator=(const netlink_socket&) = delete;
    int fd;
};

// Appends one attribute behind what the message already holds and updates the header's length.
// With a 28-byte route request (16 of header, 12 of rtmsg), a 4-byte RTA_DST lands at 28 with
// rta_len 8 and makes the message 36 bytes; a 4-byte RTA_OIF then makes it 44. The resize may move
// the storage, so pointers taken into the message earlier must not be used afterwards.
void add_attribute(std::vector<char>& message, uint16_t type, const void* data, size_t length)
{
    const size_t at = NLMSG_ALIGN(message.size());
    rtattr attribute{};
    attribute.rta_type = type;
    // rta_len counts the attribute header and the data without padding, while RTA_SPACE below
    // includes the padding: 5 data bytes give a length of 9 in 12 bytes of space.
    attribute.rta_len = uint16_t(RTA_LENGTH(length));
    message.resize(at + RTA_SPACE(length), 0);
    std::memcpy(message.data() + at, &attribute, sizeof attribute);
    std::memcpy(message.data() + at + RTA_LENGTH(0), data, length);
    reinterpret_cast<nlmsghdr*>(message.data())->nlmsg_len = uint32_t(message.size());
}

// Sends the request and hands every answer message to the visitor until the
// end of a dump, an acknowledgement or an error.
template <typename Visit>
bool exchange(std::vector<char>& request, Visit visit, int& error)
{
    // With a socket of its own, an exchange cannot meet answers left over from an earlier request,
    // so the fixed sequence number 1 is enough.
    netlink_socket s;
    if (s.fd < 0) {
        error = errno;
        return false;
    }
    auto* header = reinterpret_cast<nlmsghdr*>(request.data());
    header->nlmsg_len = uint32_t(request.size());
    header->nlmsg_seq = 1;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(s.fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        error = errno;
        return false;
    }
    // NLM_F_DUMP is two bits joined, so both must be set; a plain non-zero test would also take a
    // request with just one of them for a dump.
    const bool dump = (header->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
    std::vector<char> buffer(1 << 16);
    while (true) {
        // One read takes one datagram, which may hold several messages; a long dump arrives over
        // several reads.
        ssize_t n = ::recv(s.fd, buffer.data(), buffer.size(), 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            return false;
        }
        size_t left = size_t(n);
        for (auto* m = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(m, left); m = NLMSG_NEXT(m, left)) {
            // The end mark closes a dump, also one that listed nothing: that is success without a
            // visit.
            if (m->nlmsg_type == NLMSG_DONE)
                return true;
            if (m->nlmsg_type == NLMSG_ERROR) {
                if (m->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
                    error = EPROTO;
                    return false;
                }
                const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(m));
                if (e->error == 0)
                    return true;
                // The kernel sends errno negated: an unreachable network arrives as -101 and is
                // stored as 101, ENETUNREACH.
                error = -e->error;
                return false;
            }
            visit(m);
            // A request without the dump flag gets one answer and no end mark, so another recv
            // would block.
            if (!dump)
                return true;
        }
        // An empty read carries no message to end the loop, so it is reported as a protocol error.
        if (n == 0) {
            error = EPROTO;
            return false;
        }
    }
}

}  // namespace

// Sends an RTM_GETADDR dump and adds one entry for each IPv4 or IPv6 address. The family is tested
// again in the visitor because AF_UNSPEC puts no limit on what the kernel lists.
bool dump_addresses(int family, std::vector<address_entry>& out, int& error)
{
    // NLMSG_SPACE covers the netlink header and the padded body; the zero fill gives 0 to the
    // fields not set below.
    std::vector<char> request(NLMSG_SPACE(sizeof(ifaddrmsg)), 0);
    auto* header = reinterpret_cast<nlmsghdr*>(request.data());
    header->nlmsg_type = RTM_GETADDR;
    header->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    auto* message = static_cast<ifaddrmsg*>(NLMSG_DATA(header));
    message->ifa_family = uint8_t(family);
    std::vector<address_entry> found;
    bool ok = exchange(
        request,
        [&found](const nlmsghdr* m) {
            // The length test comes before the cast, so that the fixed body is read only when the
            // message really holds it.
            if (m->nlmsg_type != RTM_NEWADDR || m->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg)))
                return;
            const auto* a = static_cast<const ifaddrmsg*>(NLMSG_DATA(m));
            if (a->ifa_family != AF_INET && a->ifa_family != AF_INET6)
                return;
            address_entry entry;
            entry.family = a->ifa_family;
            entry.index = a->ifa_index;
            entry.prefix_length = a->ifa_prefixlen;
            const size_t size = a->ifa_family == AF_INET ? 4 : 16;
            bool have_local = false, have_address = false;
            // Signed on purpose: RTA_NEXT takes off the padded length, which can bring the rest
            // below zero at the last attribute, and RTA_OK must then fail.
            int left = int(IFA_PAYLOAD(m));
            for (const rtattr* at = IFA_RTA(a); RTA_OK(at, left); at = RTA_NEXT(at, left)) {
                // Attributes too short for an address of this family are passed over, which keeps
                // the copies below inside the payload.
                if (RTA_PAYLOAD(at) < size)
                    continue;
                // IFA_LOCAL is the own address of a point-to-point link;
                // IFA_ADDRESS then names the peer.
                if (at->rta_type == IFA_LOCAL) {
                    std::memcpy(entry.address, RTA_DATA(at), size);
                    have_local = true;
                } else if (at->rta_type == IFA_ADDRESS && !have_local) {
                    std::memcpy(entry.address, RTA_DATA(at), size);
                    have_address = true;
                }
            }
            // With neither attribute the entry would show an all-zero address, so it is dropped.
            if (have_local || have_address)
                found.push_back(entry);
        },
        error);
    if (ok)
        out = std::move(found);
    return ok;
}

// Sends an RTM_GETLINK dump. Attributes are optional here: a link without a name, hardware
// address, state or MTU is still added, with that field at its default.
bool dump_links(std::vector<link_entry>& out, int& error)
{
    std::vector<char> request(NLMSG_SPACE(sizeof(ifinfomsg)), 0);
    auto* header = reinterpret_cast<nlmsghdr*>(request.data());
    header->nlmsg_type = RTM_GETLINK;
    header->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    static_cast<ifinfomsg*>(NLMSG_DATA(header))->ifi_family = AF_UNSPEC;
    std::vector<link_entry> found;
    bool ok = exchange(
        request,
        [&found](const nlmsghdr* m) {
            if (m->nlmsg_type != RTM_NEWLINK || m->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
                return;
            const auto* i = static_cast<const ifinfomsg*>(NLMSG_DATA(m));
            link_entry entry;
            entry.index = uint32_t(i->ifi_index);
            entry.hardware_type = i->ifi_type;
            entry.flags = i->ifi_flags;
            int left = int(IFLA_PAYLOAD(m));
            for (const rtattr* at = IFLA_RTA(i); RTA_OK(at, left); at = RTA_NEXT(at, left)) {
                const size_t payload = RTA_PAYLOAD(at);
                if (at->rta_type == IFLA_IFNAME) {
                    const char* name = static_cast<const char*>(RTA_DATA(at));
                    // strnlen stops at the terminator or at the payload's end, so a name without a
                    // terminator is not read past its attribute.
                    entry.name.assign(name, strnlen(name, payload));
                } else if (at->rta_type == IFLA_ADDRESS) {
                    // Cut to the room in the entry, so a longer address keeps its first 32 bytes;
                    // an Ethernet address gives 6.
                    entry.address_length = uint32_t(std::min(payload, sizeof entry.address));
                    std::memcpy(entry.address, RTA_DATA(at), entry.address_length);
                } else if (at->rta_type == IFLA_OPERSTATE && payload >= 1) {
                    entry.oper_state = *static_cast<const uint8_t*>(RTA_DATA(at));
                } else if (at->rta_type == IFLA_MTU && payload >= 4) {
                    std::memcpy(&entry.mtu, RTA_DATA(at), 4);
                }
            }
            found.push_back(std::move(entry));
        },
        error);
    if (ok)
        out = std::move(found);
    return ok;
}

// Sends one look-up without the dump flag, so exchange returns after the first answer. destination
// must hold 4 bytes for AF_INET and 16 for any other family value. A refusal by the kernel, such
// as ENETUNREACH, comes back in error.
bool get_route(int family, const uint8_t* destination, uint32_t out_index, bool fib_match, route_answer& out,
               int& error)
{
    std::vector<char> request(NLMSG_SPACE(sizeof(rtmsg)), 0);
    auto* header = reinterpret_cast<nlmsghdr*>(request.data());
    header->nlmsg_type = RTM_GETROUTE;
    header->nlmsg_flags = NLM_F_REQUEST;
    auto* message = static_cast<rtmsg*>(NLMSG_DATA(header));
    const size_t size = family == AF_INET ? 4 : 16;
    // The body is filled before add_attribute runs, since its resize can leave header and message
    // dangling.
    message->rtm_family = uint8_t(family);
    // A full-length prefix, 32 or 128 bits, asks about one host and not a network.
    message->rtm_dst_len = uint8_t(size * 8);
    if (fib_match)
        message->rtm_flags = RTM_F_FIB_MATCH;
    add_attribute(request, RTA_DST, destination, size);
    if (out_index)
        add_attribute(request, RTA_OIF, &out_index, sizeof out_index);
    route_answer answer;
    bool seen = false;
    bool ok = exchange(
        request,
        [&](const nlmsghdr* m) {
            if (m->nlmsg_type != RTM_NEWROUTE || m->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
                return;
            const auto* r = static_cast<const rtmsg*>(NLMSG_DATA(m));
            seen = true;
            answer.type = r->rtm_type;
            answer.destination_length = r->rtm_dst_len;
            answer.protocol = r->rtm_protocol;
            int left = int(RTM_PAYLOAD(m));
            for (const rtattr* at = RTM_RTA(r); RTA_OK(at, left); at = RTA_NEXT(at, left)) {
                const size_t payload = RTA_PAYLOAD(at);
                switch (at->rta_type) {
                case RTA_OIF:
                    if (payload >= 4)
                        std::memcpy(&answer.out_index, RTA_DATA(at), 4);
                    break;
                case RTA_DST:
                    // A default route carries no RTA_DST, so with fib_match the destination then
                    // stays all zero, with length 0.
                    if (payload >= size)
                        std::memcpy(answer.destination, RTA_DATA(at), size);
                    break;
                case RTA_GATEWAY:
                    if (payload >= size) {
                        std::memcpy(answer.gateway, RTA_DATA(at), size);
                        // Without RTA_GATEWAY the flag stays false and gateway stays zero, so
                        // callers test the flag and not the bytes.
                        answer.has_gateway = true;
                    }
                    break;
                case RTA_PREFSRC:
                    if (payload >= size) {
                        std::memcpy(answer.source, RTA_DATA(at), size);
                        answer.has_source = true;
                    }
                    break;
                case RTA_PRIORITY:
                    if (payload >= 4)
                        std::memcpy(&answer.metric, RTA_DATA(at), 4);
                    break;
                default:
                    break;
                }
            }
        },
        error);
    // exchange can succeed without a route, on an acknowledgement or a message of another type;
    // that becomes ENOENT, so out is not filled with defaults.
    if (ok && !seen) {
        error = ENOENT;
        return false;
    }
    if (ok)
        out = answer;
    return ok;
}

// Sends an RTM_GETNEIGH dump. An entry is kept only with an NDA_DST of its family's size; without
// NDA_LLADDR, as for a neighbour not yet resolved, it stays in the list with link_address_length
// 0.
bool dump_neighbours(int family, std::vector<neighbour_entry>& out, int& error)
{
    std::vector<char> request(NLMSG_SPACE(sizeof(ndmsg)), 0);
    auto* header = reinterpret_cast<nlmsghdr*>(request.data());
    header->nlmsg_type = RTM_GETNEIGH;
    header->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    static_cast<ndmsg*>(NLMSG_DATA(header))->ndm_family = uint8_t(family);
    std::vector<neighbour_entry> found;
    bool ok = exchange(
        request,
        [&found](const nlmsghdr* m) {
            if (m->nlmsg_type != RTM_NEWNEIGH || m->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg)))
                return;
            const auto* n = static_cast<const ndmsg*>(NLMSG_DATA(m));
            if (n->ndm_family != AF_INET && n->ndm_family != AF_INET6)
                return;
            neighbour_entry entry;
            entry.family = n->ndm_family;
            entry.index = uint32_t(n->ndm_ifindex);
            entry.state = n->ndm_state;
            const size_t size = n->ndm_family == AF_INET ? 4 : 16;
            bool have_address = false;
            int left = int(NLMSG_PAYLOAD(m, sizeof(ndmsg)));
            // Attributes start behind the padded body: ndmsg has 12 bytes, so 12 past n.
            // NLMSG_PAYLOAD above takes off the same header and body, so start and remainder must
            // change together.
            for (const rtattr* at = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(n) +
                                                                    NLMSG_ALIGN(sizeof(ndmsg)));
                 RTA_OK(at, left); at = RTA_NEXT(at, left)) {
                const size_t payload = RTA_PAYLOAD(at);
                if (at->rta_type == NDA_DST && payload >= size) {
                    std::memcpy(entry.address, RTA_DATA(at), size);
                    have_address = true;
                } else if (at->rta_type == NDA_LLADDR) {
                    entry.link_address_length = uint32_t(std::min(payload, sizeof entry.link_address));
                    std::memcpy(entry.link_address, RTA_DATA(at), entry.link_address_length);
                }
            }
            if (have_address)
                found.push_back(entry);
        },
        error);
    if (ok)
        out = std::move(found);
    return ok;
}

// Sends the same RTM_GETROUTE as get_route, but as a dump and without a destination, so the kernel
// lists table entries and resolves nothing.
bool dump_routes(int family, std::vector<route_entry>& out, int& error)
{
    std::vector<char> request(NLMSG_SPACE(sizeof(rtmsg)), 0);
    auto* header = reinterpret_cast<nlmsghdr*>(request.data());
    header->nlmsg_type = RTM_GETROUTE;
    header->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    static_cast<rtmsg*>(NLMSG_DATA(header))->rtm_family = uint8_t(family);
    std::vector<route_entry> found;
    bool ok = exchange(
        request,
        [&found](const nlmsghdr* m) {
            if (m->nlmsg_type != RTM_NEWROUTE || m->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
                return;
            const auto* r = static_cast<const rtmsg*>(NLMSG_DATA(m));
            // The dump can span several tables; this drops the local table's entries for the
            // host's own and broadcast addresses.
            if ((r->rtm_family != AF_INET && r->rtm_family != AF_INET6) || r->rtm_table != RT_TABLE_MAIN)
                return;
            route_entry entry;
            entry.family = r->rtm_family;
            entry.destination_length = r->rtm_dst_len;
            entry.protocol = r->rtm_protocol;
            entry.type = r->rtm_type;
            const size_t size = r->rtm_family == AF_INET ? 4 : 16;
            int left = int(RTM_PAYLOAD(m));
            for (const rtattr* at = RTM_RTA(r); RTA_OK(at, left); at = RTA_NEXT(at, left)) {
                const size_t payload = RTA_PAYLOAD(at);
                if (at->rta_type == RTA_OIF && payload >= 4)
                    std::memcpy(&entry.out_index, RTA_DATA(at), 4);
                else if (at->rta_type == RTA_DST && payload >= size)
                    std::memcpy(entry.destination, RTA_DATA(at), size);
                else if (at->rta_type == RTA_GATEWAY && payload >= size) {
                    std::memcpy(entry.gateway, RTA_DATA(at), size);
                    entry.has_gateway = true;
                } else if (at->rta_type == RTA_PRIORITY && payload >= 4)
                    std::memcpy(&entry.metric, RTA_DATA(at), 4);
            }
            // Added whichever attributes came: a default route has destination_length 0 and a zero
            // destination, and a route without RTA_OIF keeps out_index 0.
            found.push_back(entry);
        },
        error);
    if (ok)
        out = std::move(found);
    return ok;
}

// Binding to the multicast groups is what subscribes the socket. Only changes after the bind
// arrive, so a caller that combines this with a dump opens the socket first in order to miss none.
// It is non-blocking: a read with nothing waiting fails with EAGAIN.
int open_change_socket()
{
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0)
        return -1;
    // nl_pid stays 0, so the kernel picks the port id and several such sockets can exist side by
    // side.
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace iphlp::netlink
