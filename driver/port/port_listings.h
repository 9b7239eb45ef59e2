// port_listings.h: small services of the port listings and diagnostics: the
// option words of the listing commands, the speed listing of all ports, the
// text of a port's IPv6 address changes and decimal number texts.
#pragma once

#include <cstdint>
#include <string>

namespace cl {
class tracer;
struct ipv6_adr;
}

// Reads "-json", "-raw" and "-inuse" (exact) until the words end; other
// words are ignored.
void port_list_options(const char16_t*& cursor, bool& json, bool& raw, bool& inuse);
// The connection status of every port with a chain, as a JSON array or as
// lines.
void ports_speed_info(cl::tracer* out, bool json, bool raw);
// "removed A, changed B/64 to /56, added C" between two address lists (up
// to 32 entries each, ending at the first all-zero address).
std::string ipv6_changes_text(const cl::ipv6_adr* old_addresses, const int32_t* old_prefixes,
                              const cl::ipv6_adr* new_addresses, const int32_t* new_prefixes);
std::string int_to_string(int32_t value);
std::string uint64_to_string(uint64_t value);
