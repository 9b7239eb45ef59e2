// cross_site.h: requests that change settings or drive the driver, and the
// test whether such a request from a browser comes from the server's own
// pages.
#pragma once

#include "common/http_server/mini_http_server.h"

namespace web {

// The request header by which the server's own pages mark the requests
// that change state. A page of another origin cannot send it: a custom
// header makes the browser ask first (a CORS preflight), and the server
// allows no other origin.
inline constexpr const char* own_page_header = "X-Korvalune-Request";

// The command relay, the ini writes, the setters among the utility
// commands (the bandwidth graph among them, which stores its totals), the
// pings (each starts or resumes a trace) and the key presses of remote
// skins.
bool changes_state(const cl::mini_http_server::req_params& params);
// True when a browser sent the request: it carries a header that only
// browsers send (Origin, Referer, Sec-Fetch-*, Upgrade-Insecure-Requests) or
// a browser's User-Agent ("Mozilla/..."). A page can neither drop these nor
// change them without a preflight.
bool from_browser(const cl::mini_http_server::req_params& params);
// True when the request shows that a page of this server made it: it
// carries own_page_header, or the browser says so (Sec-Fetch-Site
// "same-origin", or "none" for what the user typed), or, without
// Sec-Fetch-Site, its Origin or else its Referer names the Host's authority.
// The Host must already be known to name this server.
bool proves_own_page(const cl::mini_http_server::req_params& params);
// A state change from a browser that does not come from the server's own
// pages: it is refused, whatever address names the server.
bool refused_cross_site(const cl::mini_http_server::req_params& params);
// The authority ("host[:port]", lower case, user information and the port
// 80 of http left out) of an absolute URL; empty when it has none.
std::string url_authority(std::string_view url);

}  // namespace web
