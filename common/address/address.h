// address.h: the address values of the common library, all in network byte
// order: IPv4, IPv6, the dual address that holds either, and Ethernet MACs.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace cl {

// IPv4 address; byte 0 is the first number of the dotted form.
struct ip_adr {
    std::array<uint8_t, 4> b{};
    friend bool operator==(const ip_adr&, const ip_adr&) = default;
};

// IPv6 address; group k is bytes 2k (high) and 2k+1 (low).
struct ipv6_adr {
    std::array<uint8_t, 16> b{};
    uint16_t group(int k) const { return uint16_t(b[2 * k] << 8 | b[2 * k + 1]); }

    // Groups in order, as IPv6 text shows them; missing ones are 0.
    static ipv6_adr from_groups(std::initializer_list<uint16_t> groups)
    {
        ipv6_adr a;
        int k = 0;
        for (uint16_t g : groups) {
            if (k == 8)
                break;
            a.b[2 * k] = uint8_t(g >> 8);
            a.b[2 * k + 1] = uint8_t(g);
            ++k;
        }
        return a;
    }
    friend bool operator==(const ipv6_adr&, const ipv6_adr&) = default;
};

// An IPv6 address, or an IPv4 address held IPv4-mapped (::ffff:a.b.c.d).
// The all-zero value stands for no address.
struct dual_ip_adr {
    std::array<uint8_t, 16> b{};

    // IPv4 exactly when the first 8 bytes are 0 and bytes 8 to 11 are
    // 00 00 ff ff.
    bool is_ipv4() const
    {
        static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        return std::memcmp(b.data(), mapped, sizeof mapped) == 0;
    }
    bool is_zero() const { return *this == dual_ip_adr{}; }
    ip_adr ipv4() const { return ip_adr{{b[12], b[13], b[14], b[15]}}; }
    ipv6_adr ipv6() const { return ipv6_adr{b}; }

    static dual_ip_adr from(const ip_adr& a)
    {
        return dual_ip_adr{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a.b[0], a.b[1], a.b[2], a.b[3]}};
    }
    static dual_ip_adr from(const ipv6_adr& a) { return dual_ip_adr{a.b}; }
    friend bool operator==(const dual_ip_adr&, const dual_ip_adr&) = default;
};

// Ethernet MAC address in transmission order; bytes 0 to 2 are the vendor
// prefix.
struct eth_adr {
    std::array<uint8_t, 6> b{};
    friend bool operator==(const eth_adr&, const eth_adr&) = default;
};

// The system's GUID record, fields in host order.
struct guid {
    uint32_t data1 = 0;
    uint16_t data2 = 0;
    uint16_t data3 = 0;
    uint8_t data4[8] = {};
    friend bool operator==(const guid&, const guid&) = default;
};

static_assert(sizeof(ip_adr) == 4 && sizeof(ipv6_adr) == 16 && sizeof(dual_ip_adr) == 16);
static_assert(sizeof(eth_adr) == 6 && sizeof(guid) == 16);

}  // namespace cl
