// scanners.h: text scanners for command arguments, filter conditions and
// variable values: lists, ranges, protocols, TCP flags, signed numbers, words.
// Each reads at a cursor and answers true or false; none writes a message.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/text/number_scan.h"

namespace cl {

// A value with an optional second value (ICMP type and code); second is
// 0xFFFFFFFF when the item has none.
using value_mask = std::pair<uint32_t, uint32_t>;
// An inclusive range {low, high}, low <= high.
using port_range = std::pair<uint32_t, uint32_t>;

// Lists are items separated by ','; the vector is emptied first. When an item
// cannot be read the result is whether the cursor moved since the call: a
// first item that consumes nothing gives false, while a trailing comma or a
// bad item after one gives true with the items before it.
//
// Numbers of the uint and port range scanners must fit their width: up to
// its largest unsigned value, or negative down to its smallest signed one
// (taken as two's complement, so "-1" is all ones). A larger number fails
// the call, and in a list the whole list, instead of wrapping.
bool parse_uint_list(const char16_t*& cursor, std::vector<uint32_t>& out);
// One such number (prefixes as parse_int_w reads them). False when nothing
// was read; too_big when a number was read that does not fit (out is then
// left alone).
bool parse_uint32_w(const char16_t*& cursor, uint32_t& out, bool& too_big);
// Items n or n/m with n and m at most 255; a larger one (negative or
// overlong ones included) fails the whole call;
// an item n/ without m is dropped.
bool parse_value_mask_list(const char16_t*& cursor, std::vector<value_mask>& out);
// A protocol name of the parse table (lower case, letters, digits and '-') or
// a number below 256. An unknown name fails and leaves the cursor where it was;
// a number of 256 or more is stored and fails, the cursor left where it was.
bool parse_ip_protocol(const char16_t*& cursor, uint32_t& out);
bool parse_ip_protocol_list(const char16_t*& cursor, std::vector<uint32_t>& out);
// n, n:m, :m or n: (n: runs to all ones); the ends are exchanged when high < low.
bool parse_port_range(const char16_t*& cursor, uint32_t& low, uint32_t& high);
bool parse_range64(const char16_t*& cursor, uint64_t& low, uint64_t& high);
bool parse_port_range_list(const char16_t*& cursor, std::vector<port_range>& out);

// Optional '-' and decimal digits, wrapping at the width; out is 0 first.
// True when a digit followed the '-' (the cursor stays after a lone '-').
bool parse_signed_w(const char16_t*& cursor, int32_t& out);
bool parse_signed64_w(const char16_t*& cursor, int64_t& out);
// TCP flag names separated by ',', any case: FIN SYN RST PSH ACK URG ALL NONE.
// An unknown or empty name gives false with the cursor after it.
inline constexpr uint8_t tcp_fin = 0x01, tcp_syn = 0x02, tcp_rst = 0x04, tcp_psh = 0x08,
                         tcp_ack = 0x10, tcp_urg = 0x20;
bool parse_tcp_flags(const char16_t*& cursor, uint8_t& flags);

// The next word: white space skipped, then everything up to white space or the end.
std::u16string parse_word(const char16_t*& cursor);

// Up to four dotted parts (each below 256, at most three digits after leading
// zeros) into buffer[0..3]; stops at the first part that fails, leaving the
// bytes of the parts not read as the caller put them. Returns the buffer.
uint8_t* parse_dotted4(uint8_t* buffer, const std::u16string& text);

}  // namespace cl
