// icmp_answer.h: what an ICMP datagram received on the raw IPv4 socket
// answers: an echo reply, or an error message that quotes an echo request;
// every length is checked against the bytes that arrived.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dll/service/ping_record.h"

namespace velkond {

struct icmp_answer {
    uint32_t sender = 0;        // IPv4, network byte order
    uint32_t pinged = 0;        // the address the answered echo request went to
    uint16_t identifier = 0;    // the echo request's identifier, as its bytes were sent
    bool reply = false;         // an echo reply (else an error message)
};

// False for anything that is not an IPv4 ICMP echo reply or an error
// message of type 3, 4, 5, 11 or 12 quoting an ICMP echo request.
bool read_icmp_answer(const uint8_t* data, size_t length, icmp_answer& out);

// A neighbour search's match: an answer to an echo request with our
// identifier that went to one of the targets, from a sender that lies in
// one of the networks.
bool nm_answer_matches(const icmp_answer& a, uint16_t identifier, const std::vector<uint32_t>& targets,
                       const std::vector<nm_network>& networks);

}  // namespace velkond
