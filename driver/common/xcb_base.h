// xcb_base.h: what the TCP and UDP connection records share: the key of a
// connection, the traffic counter, the common base with its texts, owner,
// protocol id, report flags and metadata-dump state, and its small helpers
// (built in driver/analyze; here so that every layer can read them).
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

// flags bits of a connection.
inline constexpr uint8_t xcb_tcp = 0x01;
inline constexpr uint8_t xcb_ipv6 = 0x02;
inline constexpr uint8_t xcb_host_locked = 0x04;
inline constexpr uint8_t xcb_changed = 0x08;
inline constexpr uint8_t xcb_ended = 0x10;
inline constexpr uint8_t xcb_final_delivered = 0x20;

using ip16 = std::array<uint8_t, 16>;

// Remote address, local address, remote port, local port; IPv4 held as
// ::ffff:a.b.c.d. Ordered field by field, addresses byte-wise.
struct con_key {
    ip16 remote{};
    ip16 local{};
    uint16_t remote_port = 0;
    uint16_t local_port = 0;
    friend auto operator<=>(const con_key&, const con_key&) = default;
};

// Both tests run on every packet: they compare whole words (a call of the
// library's comparison would cost more than the test).
inline bool is_v4_mapped(const ip16& a)
{
    uint64_t head;
    uint32_t marker;
    std::memcpy(&head, a.data(), 8);
    std::memcpy(&marker, a.data() + 8, 4);
    static constexpr uint8_t ffff[4] = {0, 0, 0xFF, 0xFF};
    return head == 0 && marker == std::bit_cast<uint32_t>(ffff);
}

inline bool is_all_zero(const ip16& a)
{
    uint64_t w[2];
    std::memcpy(w, a.data(), 16);
    return (w[0] | w[1]) == 0;
}

class traffic_class;

struct xcb_base {
    virtual bool is_done() const = 0;

    std::string prot_data;
    std::string host;
    traffic_class* cls = nullptr;
    traffic_class* saved_cls = nullptr;
    bool temp_prio = false;         // the class was set by a temporary prioritization
    uint64_t serial = 0;
    std::string meta_name;
    uint64_t created_us = 0;
    std::string meta_prot_data;
    uint32_t meta_l7 = 0;
    uint16_t meta_program = 0xFFFF;
    uint8_t meta_closed = 0;
    // Made in its table's record arena (flat_con_table::make_record), not
    // with new.
    bool in_arena = false;
    // Last, from the start of a cache line on and followed by the first
    // fields of a derived record: the key, which a lookup compares, and what
    // every packet reads or changes, so that finding a connection and
    // counting a packet read two lines of the record and no more.
    alignas(64) ip16 remote{};
    ip16 local{};
    uint16_t remote_port = 0;
    uint16_t local_port = 0;
    int32_t pid = -1;
    uint16_t program = 0;
    uint8_t prog_flags = 0;
    uint8_t flags = 0;
    uint32_t l7 = 0;

    int l7_id() const { return int(l7 & 0x7F); }
    void set_l7_id(int id) { l7 = (l7 & ~0x7Fu) | (uint32_t(id) & 0x7F); }
    bool is_tcp() const { return flags & xcb_tcp; }

protected:
    xcb_base() = default;
    ~xcb_base() = default;
};

// Where the part of a record that every packet reads starts: the base lies
// at the start of every record.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
inline constexpr size_t xcb_hot_offset = offsetof(xcb_base, remote);
#pragma GCC diagnostic pop

// The next number of the driver-wide connection counter (first 1).
uint64_t next_connection_serial();

// Stores a host name once: ignored when the name is locked or empty.
void con_set_host_name(xcb_base& con, const std::string& name);
// "working" while the connection is unclassified.
std::u16string con_class_name(const xcb_base& con);
std::u16string con_base_class_name(const xcb_base& con);

// Address text as the format engine prints it with "%#?": IPv4 dotted,
// IPv6 in square brackets; plain ("%?") without the brackets.
std::string address_text(const ip16& a, bool bracketed);
// "%#?:%?" of an address and port.
std::string endpoint_text(const ip16& a, uint16_t port);
// True without a pattern, else when the wildcard matches the whole
// endpoint text (no character sets).
bool endpoint_parse(const char* pattern, const ip16& a, uint16_t port);
