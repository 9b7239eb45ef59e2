// host_check.h: whether the Host of a request names this server, so that a
// page whose own host name has been pointed at the machine (DNS rebinding)
// gets no answer.
#pragma once

#include <string>
#include <string_view>

#include "common/http_server/mini_http_server.h"

namespace web {

// True when the request's Host names this server: "localhost", a loopback
// address, the address the request came in on or another address of the
// machine, or the machine's name (any port). A request without Host is not
// a browser's (browsers always send one) and passes.
bool names_this_server(const cl::mini_http_server::req_params& params);

// The host of a Host header value, lower case, without its port and one
// trailing dot; an IPv6 address keeps its brackets. Empty when the value is
// malformed (an empty host, a port that is not all digits, text after "]").
std::string host_of(std::string_view value);

}  // namespace web
