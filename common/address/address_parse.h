// address_parse.h: reading IPv4, IPv6 and dual addresses at a text cursor,
// and the lenient whole-text readers of addresses, prefixes and MACs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/address/address.h"

namespace cl {

// Cursor parsers: the cursor points into NUL-terminated text. On success it
// stands after what was read (text after a complete address is not looked
// at); on failure it is back where it was and the output is unchanged.
// Narrow (_a) and UTF-16 (_w) twins behave alike.
//
// Dotted IPv4: four decimal parts (leading zeros, a sign or a radix prefix
// allowed, at most three characters after the zeros, below 256).
bool parse_ipv4_a(const char*& cursor, ip_adr& out);
bool parse_ipv4_w(const char16_t*& cursor, ip_adr& out);
// IPv6 without brackets: groups of at most four hex digits after leading
// zeros, one "::" for a run of zero groups, a dotted IPv4 address for the last
// two groups.
bool parse_ipv6_a(const char*& cursor, ipv6_adr& out);
bool parse_ipv6_w(const char16_t*& cursor, ipv6_adr& out);
// IPv6, optionally enclosed in '[' and ']'.
bool parse_ipv6_bracketed(const char*& cursor, ipv6_adr& out);
bool parse_ipv6_bracketed_w(const char16_t*& cursor, ipv6_adr& out);
// Dotted IPv4 (held IPv4-mapped) or else IPv6, optionally bracketed.
bool parse_dual_ip(const char*& cursor, dual_ip_adr& out);
bool parse_dual_ip_w(const char16_t*& cursor, dual_ip_adr& out);
// Hex digits, the low 16 bits kept.
bool parse_hex16_a(const char*& cursor, uint16_t& out);
bool parse_hex16_w(const char16_t*& cursor, uint16_t& out);

// IPv6 text (optionally bracketed) as a dual address; all zero when it does
// not parse. Dotted IPv4 alone is not accepted.
dual_ip_adr dual_ip_from_string(std::string_view text);

// Blanks, then IPv6 (optionally bracketed), then optionally "/" and a
// decimal prefix length that masks the address. Returns the length: 128
// without one, and 128 with the address zeroed when the text does not parse
// (or is null, or its length is above 128).
uint32_t parse_ip_prefix_w(dual_ip_adr& out, const char16_t* text);

// Fields of status records: up to four decimal fields separated by '.'
// (IPv4) or six hex fields separated by ':' (MAC), blanks around a field
// ignored, runs of separators giving no empty field; each field's low 8 bits
// make a byte and missing fields are 0.
void parse_ipv4_loose_w(ip_adr& out, std::u16string_view text);
void parse_mac_w(eth_adr& out, std::u16string_view text);

}  // namespace cl
