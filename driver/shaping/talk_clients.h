// talk_clients.h: the LAN peer records (their layout, recognition in a UDP
// payload with every field checked) and the table of the peers heard on a
// port, with the checks a record passes before it is stored and the
// "talkstat" listing.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace cl {
class tracer;
}

// The record body that travels as the UDP payload; the ping queue's
// 48-byte header goes in front of it on the way to user mode.
inline constexpr uint32_t net_talk_ident = 0x4B4C5456;   // "VTLK" read little-endian
inline constexpr uint32_t net_talk_body_size = 1420;
inline constexpr uint32_t net_talk_header_size = 48;
inline constexpr uint32_t net_talk_record_size = net_talk_header_size + net_talk_body_size;
inline constexpr uint16_t net_talk_body_kind = 4;
inline constexpr uint16_t net_talk_structure = 6;
// The part every record has, however short: identification to structure
// version.
inline constexpr uint32_t net_talk_fixed_part = 40;

// Offsets in the body.
namespace talk_off {
inline constexpr uint32_t ident = 0, length = 4, kind = 6, instance = 8, sequence = 16, version = 20,
                          router = 32, structure = 36, slots = 40, prios = 1320, clock = 1384,
                          window_start = 1388, unacked_carry = 1392, latest_time = 1396, method = 1400,
                          coop = 1401, reg_kind = 1402, echo_instance = 1404, echo_time = 1412, crc = 1416;
}

// A peer heard on the port.
struct talk_client {
    uint32_t address = 0;        // IPv4, host order
    uint64_t arrival_us = 0;     // of its last accepted record, this machine's clock
    uint8_t body[net_talk_body_size] = {};
    uint32_t received = 0;
    uint32_t delay_us = 0;       // 0: none
    std::string error;
    bool live = false;

    uint64_t instance() const;
    uint32_t sequence() const;
};

// What the checks of a record read of the port.
struct talk_port_view {
    std::vector<std::pair<uint32_t, uint32_t>> subnets;   // address, mask (host order)
    uint32_t router = 0;
    bool bridged = false;         // accept records sent through this adapter by others
};

// The CRC-32 of all but the last four bytes equals them.
bool net_talk_crc_right(const uint8_t* payload, uint32_t length);
void net_talk_set_crc(uint8_t* body);
// A UDP payload that is a record: at least the fixed part, the
// identification and a length field equal to the payload's length.
bool net_talk_is_record(const uint8_t* payload, uint32_t length);

class talk_table {
public:
    explicit talk_table(uint64_t own_instance) : own(own_instance) {}

    // Reads one recognised record: checks its
    // structure, sender, router and length, stores it when it is new and
    // consistent; returns the drop result (preset by the caller).
    bool read_record(const uint8_t* body, uint32_t length, uint32_t sender, uint64_t now_us, bool check_own,
                     bool result, const talk_port_view& port, cl::tracer* trace);
    // Clients whose last record is more than 0x2000000 µs old leave.
    void remove_dead(uint64_t now_us, cl::tracer* trace);
    // The "talkstat" text.
    std::string listing(uint64_t now_us, uint32_t sent_blocks, bool sending_on) const;
    uint32_t live_count() const;

    std::map<uint32_t, std::unique_ptr<talk_client>> clients;
    uint64_t own;
    uint32_t net_talk_sender = 3;   // switched from 3 to 2 at the first echo
    bool echo_seen = false;
    // Clients are at most this many: records of further senders are not
    // read (the table stays bounded on a LAN that floods us).
    static constexpr size_t max_clients = 256;
};

uint32_t read_le32(const uint8_t* p);
uint64_t read_le64(const uint8_t* p);
void write_le32(uint8_t* p, uint32_t v);
void write_le64(uint8_t* p, uint64_t v);
std::string ipv4_text(uint32_t address);
