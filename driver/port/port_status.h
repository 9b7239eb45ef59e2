// port_status.h: the status of one port as a JSON object (or readable lines
// in text mode) for the port listings.
#pragma once

#include <cstdint>
#include <string>

class port_chain;
struct stat_info;

void port_status_json(std::string& out, uint32_t port_number, const stat_info& record, const port_chain* chain,
                      bool json);
// "WWAN" (raw IP), "WAN", "WIFI" or "LAN", the first that applies.
std::string port_medium_label(const stat_info& record);
