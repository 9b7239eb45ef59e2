// dns_query.h: DnsQuery_W as far as the programs use it: the address
// records (A, AAAA) of a name asked of the name server directly, with each
// record's time-to-live; the record list is the caller's vector (no
// DnsFree).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace win {

inline constexpr uint16_t dns_type_a = 1;
inline constexpr uint16_t dns_type_aaaa = 28;
inline constexpr uint32_t dns_query_bypass_cache = 8;
inline constexpr int32_t dns_error_rcode_name_error = 9003;
inline constexpr int32_t dns_info_no_records = 9501;
inline constexpr int32_t dns_error_invalid_name = 123;
inline constexpr int32_t dns_error_timeout = 1460;

struct dns_record {
    uint16_t type = 0;
    uint32_t ttl = 0;                  // seconds
    std::array<uint8_t, 16> data{};    // the address: 4 or 16 bytes
};

// The answer's records of the type asked (in the answer's order); 0, or
// 9003 (no such name), 9501 (no records of the type), 123 (a name that is
// no DNS name) or 1460 (no answer). The host has no resolver cache of its
// own: every query goes to the name server.
int32_t dns_query_w(std::u16string_view name, uint16_t type, uint32_t options, std::vector<dns_record>& records);

// Tests: the name server (IPv4 address in network order and port) that
// queries go to; port 0 returns to the system's.
void dns_set_test_server(uint32_t address, uint16_t port);

}  // namespace win
