// icmp_answer_test.cpp: which received ICMP datagrams a neighbour search
// takes as the answer to one of its echo requests: replies and error
// messages checked against the identifier and the pinged target, and every
// length against the bytes that arrived.
#include "dll/service/icmp_answer.h"

#include <gtest/gtest.h>

#include <vector>

namespace icmp_answer_test {

// Builds a 20-byte IPv4 header without options: 0x45 is version 4 and a length of five 32-bit
// words. The total goes in high byte first and is only stated, not compared with what gets
// appended, so a row can claim 80 bytes while 56 arrive. The checksum stays zero.
std::vector<uint8_t> ipv4(uint16_t total, std::vector<uint8_t> source, std::vector<uint8_t> destination,
                          uint8_t protocol = 1)
{
    std::vector<uint8_t> p{0x45, 0, uint8_t(total >> 8), uint8_t(total), 0, 0, 0x40, 0, 64, protocol, 0, 0};
    p.insert(p.end(), source.begin(), source.end());
    p.insert(p.end(), destination.begin(), destination.end());
    return p;
}

// Has to be visible by ordinary lookup from the test, because argument-dependent lookup for two
// std::vector operands searches std. The left side is a copy that grows, so a chain of pieces
// joins into one datagram.
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

uint32_t address(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return uint32_t(a) | b << 8 | c << 16 | uint32_t(d) << 24; }

TEST(icmp_answer, only_answers_to_the_search_own_requests_match)
{
    const uint16_t id = 0x1234;   // bytes 34 12 as sent
    const std::vector<uint8_t> router{10, 206, 0, 2}, target{10, 206, 1, 2}, local{10, 206, 0, 1};
    // 20 header bytes and 8 of ICMP make 28. An error message puts its own 20 + 8 bytes before
    // this quote, hence the 56 in the rows.
    const std::vector<uint8_t> our_echo = ipv4(28, local, target) + std::vector<uint8_t>{8, 0, 0, 0, 0x34, 0x12, 1, 0};
    const std::vector<uint8_t> time_exceeded{11, 0, 0, 0, 0, 0, 0, 0};
    struct row {
        const char* what;
        std::vector<uint8_t> datagram;
        // A row with true, false is well formed but not ours: read_icmp_answer accepts it and
        // nm_answer_matches turns it down.
        bool read, matches;
    } rows[] = {
        {"time exceeded from the router quoting our echo", ipv4(56, router, local) + time_exceeded + our_echo, true, true},
        {"destination unreachable quoting our echo",
         ipv4(56, router, local) + std::vector<uint8_t>{3, 1, 0, 0, 0, 0, 0, 0} + our_echo, true, true},
        {"echo reply from the target, which lies outside the networks",
         ipv4(28, target, local) + std::vector<uint8_t>{0, 0, 0, 0, 0x34, 0x12, 0, 0}, true, false},
        {"another process's echo quoted",
         ipv4(56, router, local) + time_exceeded + ipv4(28, local, target) +
             std::vector<uint8_t>{8, 0, 0, 0, 0x35, 0x12, 1, 0},
         true, false},
        {"an echo to another address quoted",
         ipv4(56, router, local) + time_exceeded + ipv4(28, local, {10, 9, 9, 9}) +
             std::vector<uint8_t>{8, 0, 0, 0, 0x34, 0x12, 1, 0},
         true, false},
        {"a quoted echo reply, not a request",
         ipv4(56, router, local) + time_exceeded + ipv4(28, local, target) +
             std::vector<uint8_t>{0, 0, 0, 0, 0x34, 0x12, 1, 0},
         false, false},
        {"a quoted UDP datagram", ipv4(56, router, local) + time_exceeded + ipv4(28, local, target, 17) +
                                      std::vector<uint8_t>{8, 0, 0, 0, 0x34, 0x12, 1, 0},
         false, false},
        {"stated length beyond what arrived", ipv4(80, router, local) + time_exceeded + our_echo, false, false},
        {"quote cut before the identifier", ipv4(50, router, local) + time_exceeded + ipv4(28, local, target) +
                                                std::vector<uint8_t>{8, 0},
         false, false},
        {"not ICMP", ipv4(56, router, local, 17) + time_exceeded + our_echo, false, false},
        {"an echo request, not an answer", ipv4(28, router, local) + std::vector<uint8_t>{8, 0, 0, 0, 0x34, 0x12, 0, 0},
         false, false},
        {"header shorter than 20 bytes", std::vector<uint8_t>{0x44, 0, 0, 28}, false, false},
    };
    const std::vector<uint32_t> targets{address(10, 206, 1, 2)};
    const std::vector<velkond::nm_network> networks{{address(10, 206, 0, 0), address(255, 255, 255, 0)}};
    for (const row& r : rows) {
        velkond::icmp_answer a;
        const bool read = velkond::read_icmp_answer(r.datagram.data(), r.datagram.size(), a);
        EXPECT_EQ(read, r.read) << r.what;
        // Matching is asked only after a successful read, so a rejected datagram counts as no
        // match.
        EXPECT_EQ(read && velkond::nm_answer_matches(a, id, targets, networks), r.matches) << r.what;
    }
}

}  // namespace icmp_answer_test
