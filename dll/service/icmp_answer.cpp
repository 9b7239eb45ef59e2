// icmp_answer.cpp: reading an ICMP answer with its IPv4 header.
#include "dll/service/icmp_answer.h"

#include <algorithm>
#include <cstring>

namespace velkond {

namespace {

constexpr uint8_t icmp_protocol = 1;

uint32_t u32_at(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// An IPv4 header at p within n bytes: its length, or 0 when it is none.
size_t ipv4_header_length(const uint8_t* p, size_t n)
{
    if (n < 20 || (p[0] >> 4) != 4)
        return 0;
    const size_t h = size_t(4) * (p[0] & 0x0F);
    return h >= 20 && h <= n ? h : 0;
}

}  // namespace

bool read_icmp_answer(const uint8_t* data, size_t length, icmp_answer& out)
{
    const size_t h = ipv4_header_length(data, length);
    if (h == 0 || data[9] != icmp_protocol)
        return false;
    // The stated total length, never beyond what arrived.
    const size_t total = size_t(data[2]) << 8 | data[3];
    if (total < h || total - h < 8 || total > length)
        return false;
    const uint8_t* icmp = data + h;
    const size_t icmp_length = total - h;
    out.sender = u32_at(data + 12);
    switch (icmp[0]) {
    case 0:
        std::memcpy(&out.identifier, icmp + 4, 2);
        out.pinged = out.sender;
        out.reply = true;
        return true;
    case 3:
    case 4:
    case 5:
    case 11:
    case 12: {
        if (icmp_length < 28)
            return false;
        const uint8_t* quoted = icmp + 8;
        const size_t qh = ipv4_header_length(quoted, icmp_length - 8);
        // The quoted echo request's type, code, checksum and identifier.
        if (qh == 0 || quoted[9] != icmp_protocol || 8 + qh + 6 > icmp_length || quoted[qh] != 8)
            return false;
        std::memcpy(&out.identifier, quoted + qh + 4, 2);
        out.pinged = u32_at(quoted + 16);
        out.reply = false;
        return true;
    }
    default:
        return false;
    }
}

bool nm_answer_matches(const icmp_answer& a, uint16_t identifier, const std::vector<uint32_t>& targets,
                       const std::vector<nm_network>& networks)
{
    if (a.identifier != identifier || std::find(targets.begin(), targets.end(), a.pinged) == targets.end())
        return false;
    return std::any_of(networks.begin(), networks.end(),
                       [&a](const nm_network& n) { return (a.sender & n.mask) == n.network; });
}

}  // namespace velkond
