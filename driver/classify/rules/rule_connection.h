// rule_connection.h: the conditions that look beyond the headers: the
// connection's program, process and layer-7 protocol, its counters, TCP
// state and bulk marks, the port's TCP sessions, and the priority
// heuristics "highest", "higher", "high" and "low".
#pragma once

#include <cstdint>
#include <vector>

#include "driver/classify/rules/rule_base.h"

// A bit set that knows its size in bits (program ids, protocol ids).
class id_bits {
public:
    id_bits() = default;
    explicit id_bits(uint32_t size) : bits(size), words((size + 63) / 64) {}
    void set(uint32_t id)
    {
        if (id < bits)
            words[id / 64] |= uint64_t(1) << (id % 64);
    }
    bool test(uint32_t id) const { return id < bits && (words[id / 64] >> (id % 64) & 1); }
    uint32_t size() const { return bits; }
    bool none() const;
    bool all() const;

private:
    uint32_t bits = 0;
    std::vector<uint64_t> words;
};

// Which connection a program, process or foreground condition needs.
enum class con_need : uint8_t { matching_bit, tcp, udp };

// The connection the need allows: "matching_bit" takes the TCP connection
// of a packet with the TCP bit or the UDP connection of one with the UDP bit.
const xcb_base* needed_connection(const ts_info& pkt, con_need need);
// The MSS of the packet's direction: the one the receiving side announced
// (0 counts as 1460).
uint32_t direction_mss(const ts_info& pkt, const tcp_con& con);

class rule_prog_base : public rule_per_connection {
public:
    rule_prog_base(con_need need, id_bits programs) : need(need), programs(std::move(programs)) {}
    bool never_matches(const rule_port&) const override;
    bool match(const ts_info& pkt, const traffic_filter&) const override;

private:
    con_need need;
    id_bits programs;
};
template <con_need N>
class rule_prog_variant final : public rule_prog_base {
public:
    explicit rule_prog_variant(id_bits programs) : rule_prog_base(N, std::move(programs)) {}
};
using rule_prog = rule_prog_variant<con_need::matching_bit>;
using rule_tcp_prog = rule_prog_variant<con_need::tcp>;
using rule_udp_prog = rule_prog_variant<con_need::udp>;

class rule_pid final : public rule_per_connection {
public:
    explicit rule_pid(int32_t pid) : pid(pid) {}
    bool match(const ts_info& pkt, const traffic_filter&) const override;

private:
    int32_t pid;
};

// The connection's process is the foreground process; switched off while
// foreground detection is off.
class rule_fg_prog_base : public rule_per_connection {
public:
    explicit rule_fg_prog_base(con_need need) : need(need) {}
    bool never_matches(const rule_port&) const override { return !global_switch(&global_settings::fg_detect); }
    bool match(const ts_info& pkt, const traffic_filter&) const override;

private:
    con_need need;
};
template <con_need N>
class rule_fg_prog_variant final : public rule_fg_prog_base {
public:
    rule_fg_prog_variant() : rule_fg_prog_base(N) {}
};
using rule_fg_prog = rule_fg_prog_variant<con_need::matching_bit>;
using rule_tcp_fg_prog = rule_fg_prog_variant<con_need::tcp>;
using rule_udp_fg_prog = rule_fg_prog_variant<con_need::udp>;

class rule_l7_prot final : public rule_per_connection {
public:
    explicit rule_l7_prot(id_bits protocols) : protocols(std::move(protocols)) {}
    bool never_matches(const rule_port&) const override;
    bool match(const ts_info& pkt, const traffic_filter& filter) const override;

private:
    id_bits protocols;
};

struct u64_range {
    uint64_t lower = 0, upper = 0;
    bool holds(uint64_t v) const { return v >= lower && v <= upper; }
};

// Counters of the connection: TCP good segments sent, TCP sequence space
// sent, UDP packets and IP bytes of the packet's direction.
enum class con_counter : uint8_t { tcp_cnt, tcp_seq, udp_cnt, udp_vol };
template <con_counter C>
class rule_counter final : public rule_base {
public:
    rule_counter(uint64_t lower, uint64_t upper) : range{lower, upper} {}
    bool match(const ts_info& pkt, const traffic_filter&) const override;

private:
    u64_range range;
};
using rule_tcp_cnt = rule_counter<con_counter::tcp_cnt>;
using rule_tcp_seq = rule_counter<con_counter::tcp_seq>;
using rule_udp_cnt = rule_counter<con_counter::udp_cnt>;
using rule_udp_vol = rule_counter<con_counter::udp_vol>;

class rule_tcp_connections final : public rule_base {
public:
    rule_tcp_connections(uint32_t lower, uint32_t upper) : lower(lower), upper(upper) {}
    bool match(const ts_info& pkt, const traffic_filter&) const override;

private:
    uint32_t lower, upper;
};

// Session states 0..8 of a TCP connection.
bool tcp_in_state(const tcp_con& con, uint32_t state);

class rule_tcp_session final : public rule_base {
public:
    explicit rule_tcp_session(uint32_t state) : state(state) {}
    bool match(const ts_info& pkt, const traffic_filter&) const override;

private:
    uint32_t state;
};

class rule_tcp_session_dadr final : public rule_base {
public:
    explicit rule_tcp_session_dadr(uint32_t state) : state(state) {}
    bool match(const ts_info& pkt, const traffic_filter&) const override;

private:
    uint32_t state;
};

class rule_tcp_initiated final : public rule_base {
public:
    explicit rule_tcp_initiated(uint8_t opened_rx) : opened_rx(opened_rx) {}
    bool match(const ts_info& pkt, const traffic_filter&) const override;

private:
    uint8_t opened_rx;   // 1 "rx", 0 "tx"
};

// Bulk marks: the connection's, the remote side's (towards this PC) and
// the local side's.
enum class bulk_mark : uint8_t { connection, rx, tx };
template <bulk_mark B>
class rule_bulk_variant final : public rule_base {
public:
    bool match(const ts_info& pkt, const traffic_filter&) const override;
};
using rule_bulk = rule_bulk_variant<bulk_mark::connection>;
using rule_rx_bulk = rule_bulk_variant<bulk_mark::rx>;
using rule_tx_bulk = rule_bulk_variant<bulk_mark::tx>;

class rule_tcp_length_lt_mss final : public rule_base {
public:
    bool match(const ts_info& pkt, const traffic_filter&) const override;
};

class rule_tcp_length_lt_mss_and final : public rule_base {
public:
    explicit rule_tcp_length_lt_mss_and(uint32_t n) : n(n) {}
    bool match(const ts_info& pkt, const traffic_filter&) const override;

private:
    uint32_t n;
};

class rule_data_length_lt_mss_and final : public rule_base {
public:
    explicit rule_data_length_lt_mss_and(uint32_t n) : n(n) {}
    bool match(const ts_info& pkt, const traffic_filter&) const override;

private:
    uint32_t n;
};

class rule_highest final : public rule_base {
public:
    bool match(const ts_info& pkt, const traffic_filter&) const override;
};

class rule_higher final : public rule_base {
public:
    bool match(const ts_info& pkt, const traffic_filter&) const override;
};

class rule_high final : public rule_base {
public:
    bool match(const ts_info& pkt, const traffic_filter&) const override;
};

class rule_low final : public rule_base {
public:
    bool never_matches(const rule_port&) const override
    {
        return global_switch(&global_settings::l7_detect) && !neg;
    }
    bool match(const ts_info& pkt, const traffic_filter&) const override;
};

// Step "GET ... HTTP/1.1" of "high": the TCP payload starts with "GET " and
// its first line ends in " HTTP/1.1". Reads the packet from its payload
// offset and restores the block's read position.
bool payload_is_http11_get(const ts_info& pkt);
// The UDP header's length field.
uint32_t rule_field_udp_length(const ts_info& pkt);
