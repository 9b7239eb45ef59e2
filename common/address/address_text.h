// address_text.h: text forms of IPv4, IPv6, dual and MAC addresses, vendor
// prefixes and GUIDs, narrow and UTF-16, as the format engine prints them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/address/address.h"

namespace cl {

// Room for the longest address text of any kind: a bracketed IPv6 address
// (41 characters) or a GUID (36), and a terminator.
inline constexpr size_t address_text_max = 42;

// Writers into a caller's buffer of at least address_text_max characters:
// each writes the text without a terminator and returns the position after
// it. T is char or char16_t.
//
// IPv6: lower-case groups without leading zeros; unless full, the longest run
// of zero groups (the first of equal runs, a single group too) becomes "::".
template <typename T> T* ipv4_format(T* out, const ip_adr& a);
template <typename T> T* ipv6_format(T* out, const ipv6_adr& a, bool brackets, bool full);
// Dotted decimal when IPv4-mapped (whatever the flags), else as ipv6_format.
template <typename T> T* dual_ip_format(T* out, const dual_ip_adr& a, bool brackets, bool full);
template <typename T> T* mac_format(T* out, const eth_adr& a, bool dash);
template <typename T> T* guid_format(T* out, const guid& g);

// The moving-pointer form: writes at *pos and advances it.
inline void ipv6_format_to(char** pos, const ipv6_adr& a, bool brackets, bool full)
{
    *pos = ipv6_format(*pos, a, brackets, full);
}

// String forms. The fill character is the format placeholder's: '0' asks
// for the IPv6 text without zero-run compression. IPv4 and GUID texts accept
// the flag and the fill and ignore them.
std::string ipv4_to_string(const ip_adr& a, bool alt = false, char fill = ' ');
std::u16string ipv4_to_wstring(const ip_adr& a, bool alt = false, char16_t fill = u' ');
std::string ipv6_to_string(const ipv6_adr& a, bool brackets = false, char fill = ' ');
std::u16string ipv6_to_wstring(const ipv6_adr& a, bool brackets = false, char16_t fill = u' ');
std::string dual_ip_to_string(const dual_ip_adr& a, bool brackets = false, char fill = ' ');
std::u16string dual_ip_to_wstring(const dual_ip_adr& a, bool brackets = false, char16_t fill = u' ');
// Six pairs of lower-case hex digits joined by ':' or, with dash, by '-'.
std::string mac_to_string(const eth_adr& a, bool dash = false);
std::u16string mac_to_wstring(const eth_adr& a, bool dash = false);
// The vendor prefix: the first three bytes of oui, joined the same way.
std::string oui_to_string(const uint8_t* oui, bool dash = false);
// 8-4-4-4-12 lower-case hex digits without braces.
std::string guid_to_string(const guid& g, bool alt = false, char fill = ' ');
std::u16string guid_to_wstring(const guid& g, bool alt = false, char16_t fill = u' ');

}  // namespace cl
