// cons_reply.h: what the configuration object makes of live data for the
// settings pages: the driver's current connections grouped by program,
// protocol and class as JSON, and the usage graph stored as a file.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>

namespace demon {

struct connection_group {
    int32_t receive_sum = 0;
    int32_t transmit_sum = 0;
    int32_t further = 0;   // connections after the group's first
};
// (program, protocol, class as written), each compared by UTF-16 units.
using connection_key = std::tuple<std::u16string, std::u16string, std::u16string>;
using connection_groups = std::map<connection_key, connection_group>;

// The groups of a connection list ("@cons -show:g7c -cpsr -raw"): lines of
// five words whose class (a trailing "*" dropped) is a priority class name.
connection_groups group_connections(std::u16string_view reply);
// The JSON array of the groups with their shares of the line scales:
// "[\n" then {"p":..,"t":..,"s":..,"n":..,"c":..} and ",\n" per group, then
// "null]"; the strings escaped for JSON.
std::string connections_json(const connection_groups& groups, int32_t rx_scale, int32_t tx_scale);
// The driver's list with the first status window's line scales.
std::string cons_reply_json();

// Fetches the usage graph (the full one when full) from the local web
// server into "pub\images\usage.bmp" of the program data folder; an empty
// file when the server does not answer with it.
void refresh_usage_graph(bool full);

// GET of a local web server address; the status (-1 without an answer)
// and, for 200 to 399, the body. A status of 400 or more traces
// "Error <status> requesting <what>".
int32_t local_web_get(const std::u16string& url, std::u16string_view what, std::string& body);

}  // namespace demon
