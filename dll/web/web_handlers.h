// web_handlers.h: the handlers of the command relay ("/kez"), the ini access
// ("/ini") and the status paths ("/stats/").
#pragma once

#include "common/http_server/mini_http_server.h"

namespace web {

bool driver_command_handler(cl::mini_http_server::req_params& params);
bool ini_handler(cl::mini_http_server::req_params& params);
bool stats_handler(cl::mini_http_server::req_params& params);
// The traceroute table of the destination as JSON.
std::string stats_ping(const std::string& destination, uint32_t timeout_ms, bool reset);

// A flag parameter is set only by the single character "1".
bool flag_param(const cl::mini_http_server::req_params& params, const std::string& name);

}  // namespace web
