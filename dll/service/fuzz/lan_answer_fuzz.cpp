// lan_answer_fuzz.cpp: random datagrams as the raw ICMP socket receives them
// (IPv4 header first) through the reading of echo replies and error
// messages and the neighbour search's match; random bytes as a
// neighbour-search record through its body's reading.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dll/service/icmp_answer.h"
#include "dll/service/ping_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Copied so that a read past the end is seen.
    const std::vector<uint8_t> datagram(data, data + size);
    velkond::icmp_answer a;
    if (velkond::read_icmp_answer(datagram.data(), datagram.size(), a)) {
        const size_t total = size_t(datagram[2]) << 8 | datagram[3];
        if (total > datagram.size() || (a.reply && a.pinged != a.sender))
            std::abort();
        uint32_t sender;
        std::memcpy(&sender, &datagram[12], 4);
        if (sender != a.sender)
            std::abort();
        // Matching the answer's own fields always matches; another identifier never.
        const std::vector<velkond::nm_network> everything{{0, 0}};
        if (!velkond::nm_answer_matches(a, a.identifier, {a.pinged}, everything) ||
            velkond::nm_answer_matches(a, uint16_t(a.identifier + 1), {a.pinged}, everything))
            std::abort();
    }
    velkond::nm_request request;
    if (velkond::read_nm_request(datagram.data(), datagram.size(), request) &&
        52 + 8 * request.networks.size() + 4 + 4 * request.targets.size() > datagram.size())
        std::abort();
    return 0;
}
