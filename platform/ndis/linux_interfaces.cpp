// linux_interfaces.cpp: opening a TAP device and an interface's packet socket.
#include "platform/ndis/linux_interfaces.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ndis {
namespace {

int failed(int fd, std::string& why, const std::string& what)
{
    why = what + ": " + std::strerror(errno);
    if (fd >= 0)
        ::close(fd);
    return -1;
}

}  // namespace

int open_tap_device(const std::string& name, std::string& why)
{
    if (name.empty() || name.size() >= IFNAMSIZ) {
        why = "'" + name + "' is no interface name";
        return -1;
    }
    int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return failed(fd, why, "/dev/net/tun");
    // No packet information and no virtio-net header: the kernel segments
    // and checksums what the stack sends before it is read here, so the
    // filter sees every frame as the wire carries it and the adapter offers
    // no offloads. With virtio-net headers the stack would hand over TCP
    // frames of up to 64 KiB with checksums left open: the adapter would
    // have to offer large-send and checksum offloads to the filter, carry
    // each frame's offload information, and segment on the wire side what
    // the veth does not; UDP frames (what the path's rate is measured in)
    // would gain nothing.
    ifreq r{};
    std::strncpy(r.ifr_name, name.c_str(), IFNAMSIZ - 1);
    r.ifr_flags = IFF_TAP | IFF_NO_PI;
    if (::ioctl(fd, TUNSETIFF, &r) != 0)
        return failed(fd, why, "TAP device " + name);
    return fd;
}

int open_wire_socket(const std::string& name, std::string& why)
{
    if (name.empty() || name.size() >= IFNAMSIZ) {
        why = "'" + name + "' is no interface name";
        return -1;
    }
    int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd < 0)
        return failed(fd, why, "packet socket");
    ifreq r{};
    std::strncpy(r.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, SIOCGIFINDEX, &r) != 0)
        return failed(fd, why, "interface " + name);
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_ALL);
    at.sll_ifindex = r.ifr_ifindex;
    packet_mreq promisc{};
    promisc.mr_ifindex = r.ifr_ifindex;
    promisc.mr_type = PACKET_MR_PROMISC;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &promisc, sizeof promisc) != 0)
        return failed(fd, why, "binding to " + name);
    // Best effort: an older kernel without them still works, only slower
    // or with its own sends to skip (the readers check the packet type).
    int one = 1, buffer_bytes = 4 << 20;
    ::setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
    ::setsockopt(fd, SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer_bytes, sizeof buffer_bytes);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buffer_bytes, sizeof buffer_bytes);
    return fd;
}

}  // namespace ndis
