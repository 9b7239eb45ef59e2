// cross_site.cpp: a page of another site that makes the browser load a URL
// of this server must not change settings or drive the driver. Requests
// from the machine's own address need no password, and a page can keep its
// Origin and Referer back and name the server by an address for which the
// browser sends no fetch metadata; so a browser's state change must carry
// a proof that only the server's own pages can give.
#include "dll/web/cross_site.h"

#include <algorithm>

#include "common/strutil/edit.h"

namespace web {

namespace {

std::string header(const cl::mini_http_server::req_params& params, uint32_t id)
{
    if (!params.request) return {};
    const auto& h = params.request->headers.known_headers[id];
    return h.raw_value ? std::string(h.raw_value, h.raw_value_length) : std::string();
}

bool has_header(const cl::mini_http_server::req_params& params, uint32_t id)
{
    return params.request && params.request->headers.known_headers[id].raw_value;
}

// "host", "host:port" or "[v6]:port" in lower case, the default port of
// the scheme left out so that both spellings compare equal.
std::string normal_authority(std::string authority, std::string_view scheme)
{
    authority = cl::to_lower(std::move(authority));
    const std::string default_port = scheme == "https" ? ":443" : ":80";
    if (authority.size() > default_port.size() &&
        authority.compare(authority.size() - default_port.size(), default_port.size(), default_port) == 0)
        authority.resize(authority.size() - default_port.size());
    return authority;
}

bool name_is(const http_api::unknown_header& h, std::string_view name)
{
    return h.name && h.name_length == name.size() &&
           std::equal(h.name, h.name + name.size(), name.begin(),
                      [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b; });
}

// Origin and the Sec-Fetch headers are not among the known headers: they
// are looked up by name (lower case here), without regard to case. present
// tells a header sent empty from one not sent.
std::string unknown_header(const cl::mini_http_server::req_params& params, std::string_view name,
                           bool* present = nullptr)
{
    if (present) *present = false;
    if (!params.request) return {};
    const auto& headers = params.request->headers;
    for (uint16_t i = 0; i < headers.unknown_header_count; ++i) {
        const auto& h = headers.unknown_headers[i];
        if (!name_is(h, name)) continue;
        if (present) *present = true;
        return h.raw_value ? std::string(h.raw_value, h.raw_value_length) : std::string();
    }
    return {};
}

bool has_unknown_header(const cl::mini_http_server::req_params& params, std::string_view name)
{
    bool present = false;
    unknown_header(params, name, &present);
    return present;
}

// The server speaks plain http: a page of https (or an opaque origin,
// "null") is not one of its pages.
bool is_http(const std::string& url)
{
    return cl::to_lower(url.substr(0, 7)) == "http://";
}

}  // namespace

std::string url_authority(std::string_view url)
{
    const std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return {};
    const std::string scheme = cl::to_lower(url.substr(0, scheme_end));
    std::string_view rest = url.substr(scheme_end + 3);
    rest = rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size()));
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    return normal_authority(std::string(rest), scheme);
}

bool changes_state(const cl::mini_http_server::req_params& params)
{
    const std::u16string& path = params.path;
    if (path == u"/kez") return !params.query.empty();
    if (path == u"/ini") {
        const std::string cmd = params.get("cmd");
        return cmd == "set" || cmd == "del" || cmd == "flush";
    }
    // A key of a remote skin presses its active area, which can toggle
    // settings; the prefix is compared as the dispatcher compares it.
    if (path.size() >= 7 && cl::to_lower_w(std::u16string_view(path).substr(0, 7)) == u"/skins/")
        return params.query.count("keydown") != 0 || params.query.count("keyup") != 0;
    // A ping starts, restarts or resumes a trace to the address it names.
    if (path == u"/stats/ping") return params.query.count("dest") != 0;
    if (path != u"/util") return false;
    const std::string f = params.get("f");
    if (f == "param") return params.query.count("v") != 0;
    if (f == "ip_blocker") {
        const std::string d = params.get("d");
        return d == "1" || d == "true" || d == "0" || d == "false";
    }
    // The bandwidth graph writes its totals into global.ini as it draws.
    return f == "set_item_prio" || f == "set_network_entry" || f == "restore_defaults" || f == "set_budget" ||
           f == "read_bdata" || f == "bgraph";
}

bool from_browser(const cl::mini_http_server::req_params& params)
{
    for (const char* name : {"origin", "sec-fetch-site", "sec-fetch-mode", "sec-fetch-dest", "sec-fetch-user",
                             "upgrade-insecure-requests"})
        if (has_unknown_header(params, name)) return true;
    if (has_header(params, http_api::header_referer)) return true;
    return header(params, http_api::header_user_agent).rfind("Mozilla/", 0) == 0;
}

bool proves_own_page(const cl::mini_http_server::req_params& params)
{
    if (!unknown_header(params, cl::to_lower(own_page_header)).empty()) return true;
    const std::string host = normal_authority(params.host, "http");
    if (host.empty()) return false;
    // The browser's own statement, where it makes one, decides.
    bool stated = false;
    const std::string fetch_site = cl::to_lower(unknown_header(params, "sec-fetch-site", &stated));
    if (stated) return fetch_site == "same-origin" || fetch_site == "none";
    bool has_origin = false;
    const std::string origin = unknown_header(params, "origin", &has_origin);
    if (has_origin) return is_http(origin) && url_authority(origin) == host;
    const std::string referer = header(params, http_api::header_referer);
    return is_http(referer) && url_authority(referer) == host;
}

bool refused_cross_site(const cl::mini_http_server::req_params& params)
{
    return changes_state(params) && from_browser(params) && !proves_own_page(params);
}

}  // namespace web
