// test_frames.h: Ethernet frames of the simulated adapter's LAN port for the
// black-box tests (UDP between 192.168.1.10 and a remote host, the port's ARP
// request) and the Internet checksum that their headers carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace host_test {

using bytes = std::vector<uint8_t>;

// The adapter that "ndisframe describe" writes and the router and local
// address of the route record's defaults.
inline const bytes adapter_mac = {0x02, 0x00, 0x4B, 0x56, 0x4C, 0x01};
inline const bytes router_mac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
inline const bytes local_ip = {192, 168, 1, 10};

// The one's complement sum of 16-bit words over n bytes, added to s.
inline uint32_t ones_sum(const uint8_t* p, size_t n, uint32_t s = 0)
{
    for (size_t i = 0; i + 1 < n; i += 2)
        s += uint32_t(p[i] << 8 | p[i + 1]);
    if (n & 1)
        s += uint32_t(p[n - 1] << 8);
    return s;
}

// The checksum field for a sum: folded to 16 bits and complemented.
inline uint16_t checksum_of(uint32_t s)
{
    while (s >> 16)
        s = (s & 0xFFFF) + (s >> 16);
    return uint16_t(~s);
}

// Destination, source and type: outbound frames go from the adapter to
// `wire_peer`, inbound ones from the router to the adapter.
inline bytes ethernet_head(bool outbound, const bytes& wire_peer, uint16_t type)
{
    bytes f;
    const bytes& to = outbound ? wire_peer : adapter_mac;
    const bytes& from = outbound ? adapter_mac : router_mac;
    f.insert(f.end(), to.begin(), to.end());
    f.insert(f.end(), from.begin(), from.end());
    f.push_back(uint8_t(type >> 8));
    f.push_back(uint8_t(type));
    return f;
}

// UDP from port 40000 to 8.8.8.8:53 (or back), n bytes of frame in all, the
// payload bytes counting up from `seed`. The UDP checksum is left out; the
// IP header's is set when asked (a received header is checked), else zero.
inline bytes udp_frame(bool outbound, uint32_t n, uint8_t seed, bool ip_checksum = false)
{
    bytes f = ethernet_head(outbound, router_mac, 0x0800);
    const uint8_t remote[4] = {8, 8, 8, 8};
    const uint8_t* local = local_ip.data();
    const uint32_t ip_length = n - 14;
    const uint8_t ip[12] = {0x45, 0, uint8_t(ip_length >> 8), uint8_t(ip_length), 0, 1, 0, 0, 64, 17, 0, 0};
    f.insert(f.end(), ip, ip + 12);
    f.insert(f.end(), outbound ? local : remote, (outbound ? local : remote) + 4);
    f.insert(f.end(), outbound ? remote : local, (outbound ? remote : local) + 4);
    if (ip_checksum) {
        const uint16_t sum = checksum_of(ones_sum(f.data() + 14, 20));
        f[24] = uint8_t(sum >> 8);
        f[25] = uint8_t(sum);
    }
    const uint32_t udp_length = ip_length - 20;
    const uint8_t udp[8] = {0x9C, 0x40, 0x00, 0x35, uint8_t(udp_length >> 8), uint8_t(udp_length), 0, 0};
    f.insert(f.end(), udp, udp + 8);
    while (f.size() < n)
        f.push_back(uint8_t(seed + f.size()));
    return f;
}

// A UDP datagram of one flow between the port's address and `remote`, with
// the payload given and both checksums right.
inline bytes udp_flow_frame(bool outbound, const bytes& remote, uint16_t local_port, uint16_t remote_port,
                            const bytes& payload)
{
    const bytes& src = outbound ? local_ip : remote;
    const bytes& dst = outbound ? remote : local_ip;
    const uint16_t sport = outbound ? local_port : remote_port, dport = outbound ? remote_port : local_port;
    bytes f = ethernet_head(outbound, router_mac, 0x0800);
    const uint16_t udp_length = uint16_t(8 + payload.size()), ip_length = uint16_t(20 + udp_length);
    bytes ip = {0x45, 0, uint8_t(ip_length >> 8), uint8_t(ip_length), 0x12, 0x34, 0, 0, 64, 17, 0, 0};
    ip.insert(ip.end(), src.begin(), src.end());
    ip.insert(ip.end(), dst.begin(), dst.end());
    const uint16_t ip_sum = checksum_of(ones_sum(ip.data(), ip.size()));
    ip[10] = uint8_t(ip_sum >> 8);
    ip[11] = uint8_t(ip_sum);
    bytes udp = {uint8_t(sport >> 8), uint8_t(sport), uint8_t(dport >> 8), uint8_t(dport),
                 uint8_t(udp_length >> 8), uint8_t(udp_length), 0, 0};
    udp.insert(udp.end(), payload.begin(), payload.end());
    bytes pseudo(src);
    pseudo.insert(pseudo.end(), dst.begin(), dst.end());
    pseudo.insert(pseudo.end(), {0, 17, uint8_t(udp_length >> 8), uint8_t(udp_length)});
    uint16_t udp_sum = checksum_of(ones_sum(udp.data(), udp.size(), ones_sum(pseudo.data(), pseudo.size())));
    if (udp_sum == 0)
        udp_sum = 0xFFFF;   // zero would say "no checksum"
    udp[6] = uint8_t(udp_sum >> 8);
    udp[7] = uint8_t(udp_sum);
    f.insert(f.end(), ip.begin(), ip.end());
    f.insert(f.end(), udp.begin(), udp.end());
    return f;
}

// The port asks who has the router's address (192.168.1.1), padded to 60 bytes.
inline bytes arp_request()
{
    bytes f = ethernet_head(true, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0x0806);
    const uint8_t head[8] = {0, 1, 8, 0, 6, 4, 0, 1};
    f.insert(f.end(), head, head + 8);
    f.insert(f.end(), adapter_mac.begin(), adapter_mac.end());
    const uint8_t target[4] = {192, 168, 1, 1};
    f.insert(f.end(), local_ip.begin(), local_ip.end());
    f.insert(f.end(), 6, 0);
    f.insert(f.end(), target, target + 4);
    f.resize(60, 0);
    return f;
}

}  // namespace host_test
