// network_entries.h: the network links (dial-up entries and LAN links through
// a router) that have carried traffic, with their stored values, and the
// command that stores the user's choices for one.
#pragma once

#include <string>

#include "common/http_server/mini_http_server.h"

namespace web {

// True when TotalRxVolume and TotalTxVolumeRaw of the data.ini section are
// both present and non-zero.
bool read_total_volumes(const std::u16string& section);
// The members of the link's values, each led by ",".
std::string link_values_json(const std::u16string& section);

void get_network_entries(cl::mini_http_server::req_params& params);
void set_network_entry(cl::mini_http_server::req_params& params);

}  // namespace web
