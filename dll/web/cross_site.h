// cross_site.h: requests that change settings or drive the driver, and the
// test whether a request comes from a page of another site.
#pragma once

#include "common/http_server/mini_http_server.h"

namespace web {

// The command relay, the ini writes and the setters among the utility
// commands.
bool changes_state(const cl::mini_http_server::req_params& params);
// True when the browser's Sec-Fetch-Site says "cross-site" or "same-site",
// or the Origin or the Referer header names another host (or port) than the
// Host header; an opaque origin ("null") counts as another site. A request
// with none of them (a program, not a page) is not cross-site.
bool is_cross_site(const cl::mini_http_server::req_params& params);
// The authority ("host[:port]", lower case, user information and the port
// 80 of http left out) of an absolute URL; empty when it has none.
std::string url_authority(std::string_view url);

}  // namespace web
