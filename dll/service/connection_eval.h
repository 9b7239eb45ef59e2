// connection_eval.h: after every routing run, which paths are connections
// that the driver shall shape, their names, the users' choices per
// connection in global.ini ([LAN_connections], [WAN_connections]), the
// WAN-ARP probes, and the route table and interface list for the driver.
#pragma once

#include <string>
#include <vector>

#include "dll/service/route_info.h"

namespace velkond {

void evaluate_connections(route_table& table);

// The setting (0 to 3) stored under name + suffix, else under the bare
// name, else 0; written back under name + suffix (which clears the stale
// bit).
uint32_t lookup_connection_setting(std::u16string_view section, const std::u16string& name,
                                   const std::u16string& suffix, const std::vector<std::u16string>& keys,
                                   const std::vector<std::u16string>& values);
std::u16string connection_setting_text(uint32_t setting);

// A [LAN_connections] value: an unsigned decimal number that fits 32 bits,
// else nothing (the entry is malformed).
bool parse_connection_value(std::u16string_view text, uint32_t& out);
// A connection key's part from the network (an adapter's description):
// control characters and "=" (which would end the key) become blanks, the
// blanks are normalised, and the text is cut to 255 characters.
std::u16string connection_name(std::u16string_view description);
// The global.ini key of a connection name: blank-normalised, and a leading
// ';' (which would make the line a comment, never read back as this key)
// written as "%3B".
std::u16string connection_key(std::u16string_view name);
// True when an adapter's description holds "VPN" as a word of its own,
// judged at its first occurrence only (such an adapter is virtual).
bool vpn_word(const std::string& description);

}  // namespace velkond
