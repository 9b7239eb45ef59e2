// cross_site.cpp: a browser sends Origin (and usually Referer) with the
// requests a page makes; a page of another site that makes the browser load
// a URL of this server must not change settings or drive the driver.
#include "dll/web/cross_site.h"

#include <algorithm>

namespace web {

namespace {

std::string header(const cl::mini_http_server::req_params& params, uint32_t id)
{
    if (!params.request) return {};
    const auto& h = params.request->headers.known_headers[id];
    return h.raw_value ? std::string(h.raw_value, h.raw_value_length) : std::string();
}

// "host", "host:port" or "[v6]:port" in lower case, the default port of
// the scheme left out so that both spellings compare equal.
std::string normal_authority(std::string authority, std::string_view scheme)
{
    std::transform(authority.begin(), authority.end(), authority.begin(),
                   [](unsigned char c) { return char(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    const std::string default_port = scheme == "https" ? ":443" : ":80";
    if (authority.size() > default_port.size() &&
        authority.compare(authority.size() - default_port.size(), default_port.size(), default_port) == 0)
        authority.resize(authority.size() - default_port.size());
    return authority;
}

// Origin and Sec-Fetch-Site are not among the known headers: they are
// looked up by name (lower case here), without regard to case.
std::string unknown_header(const cl::mini_http_server::req_params& params, std::string_view name)
{
    if (!params.request) return {};
    const auto& headers = params.request->headers;
    for (uint16_t i = 0; i < headers.unknown_header_count; ++i) {
        const auto& h = headers.unknown_headers[i];
        if (h.name && h.name_length == name.size() &&
            std::equal(h.name, h.name + name.size(), name.begin(),
                       [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b; }))
            return h.raw_value ? std::string(h.raw_value, h.raw_value_length) : std::string();
    }
    return {};
}

}  // namespace

std::string url_authority(std::string_view url)
{
    const std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return {};
    std::string scheme(url.substr(0, scheme_end));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return char(c >= 'A' && c <= 'Z' ? c + 32 : c); });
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
    if (path != u"/util") return false;
    const std::string f = params.get("f");
    if (f == "param") return params.query.count("v") != 0;
    if (f == "ip_blocker") {
        const std::string d = params.get("d");
        return d == "1" || d == "true" || d == "0" || d == "false";
    }
    return f == "set_item_prio" || f == "set_network_entry" || f == "restore_defaults" || f == "set_budget" ||
           f == "read_bdata";
}

bool is_cross_site(const cl::mini_http_server::req_params& params)
{
    const std::string host = normal_authority(params.host, "http");
    // A page can keep Origin and Referer back (a "no-referrer" policy); the
    // browser still says where the request comes from in Sec-Fetch-Site.
    const std::string fetch_site = unknown_header(params, "sec-fetch-site");
    if (fetch_site == "cross-site" || fetch_site == "same-site") return true;
    const std::string origin = unknown_header(params, "origin");
    if (!origin.empty()) {
        if (origin == "null") return true;
        return url_authority(origin) != host;
    }
    const std::string referer = header(params, http_api::header_referer);
    if (!referer.empty()) return url_authority(referer) != host;
    return false;
}

}  // namespace web
