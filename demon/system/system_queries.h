// system_queries.h: the tray program's read-only questions to the system:
// power and session event names for the trace, the user's idle time, the
// virtual-machine test, the local addresses, installed fonts, and the
// registry path of a product version.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/system/smbios.h"

namespace demon {

inline constexpr uint32_t user_idle_threshold_ms = 300000;

// "WM_POWERBROADCAST <name> <data in hex>"; a code without a name gives its number.
std::string power_event_name(uint32_t code, uint32_t data);
// The session change's text; others "unknown (<code> <session in hex>)".
std::string session_event_name(uint32_t code, uint32_t session);
// No keyboard or mouse input for more than five minutes; also when the last
// input lies ahead of the tick count (or 2^31 ms back). False when the
// system cannot tell.
bool user_idle_ms();
// The idle decision on the two tick counts.
bool user_idle(uint32_t now, uint32_t last_input);
// A manufacturer, product, version, serial, asset or location string of the
// system or baseboard structure says "virtual" (any letter case).
bool smbios_is_virtual(const std::vector<cl::smbios_entry>& entries);
// The unicast addresses of Ethernet, wireless, PPP, mobile-broadband and
// other adapters (never loopback or tunnels) as text, IPv4 and the others
// apart; both lists are emptied first. False when the adapters cannot be read.
bool local_addresses_text(std::vector<std::u16string>& ipv4, std::vector<std::u16string>& other);
// The face (its first 31 characters) is an installed font family. The window
// is accepted for its device context; none means the screen.
bool font_installed(std::u16string_view face, void* window);
// "Software\Tumo\<name>\<version as 13.10>".
std::u16string product_registry_key(std::u16string_view name, uint32_t version);

}  // namespace demon
