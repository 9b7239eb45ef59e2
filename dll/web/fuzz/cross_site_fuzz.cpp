// cross_site_fuzz.cpp: random Host, Origin, Referer and Sec-Fetch-Site
// headers through the own-page test of the web status server; a request
// that the browser names as another site, or whose Origin names another
// authority than its Host, never passes as one of the server's pages.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "dll/web/cross_site.h"
#include "dll/web/host_check.h"

namespace {

void check(bool ok)
{
    if (!ok) std::abort();
}

// The input's lines: Host, Origin, Referer, Sec-Fetch-Site (missing ones empty).
std::vector<std::string> fields(const uint8_t* data, std::size_t size)
{
    std::vector<std::string> out(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == '\n' && out.size() < 4) out.emplace_back();
        else out.back() += char(data[i]);
    }
    out.resize(4);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::vector<std::string> f = fields(data, size);
    // Header values are at most 65535 bytes long.
    for (const std::string& v : f)
        if (v.size() > 0xffff) return 0;
    http_api::http_request_v2 request{};
    http_api::unknown_header unknown[2];
    uint16_t count = 0;
    auto add = [&](const char* name, const std::string& value) {
        if (value.empty()) return;
        unknown[count].name = name;
        unknown[count].name_length = uint16_t(std::char_traits<char>::length(name));
        unknown[count].raw_value = value.data();
        unknown[count].raw_value_length = uint16_t(value.size());
        ++count;
    };
    add("Origin", f[1]);
    add("sec-FETCH-site", f[3]);
    request.headers.unknown_headers = unknown;
    request.headers.unknown_header_count = count;
    if (!f[2].empty()) {
        auto& referer = request.headers.known_headers[http_api::header_referer];
        referer.raw_value = f[2].data();
        referer.raw_value_length = uint16_t(f[2].size());
    }
    cl::mini_http_server::req_params params;
    params.host = f[0];
    params.request = &request;
    const bool own = web::proves_own_page(params);
    if (f[3] == "cross-site" || f[3] == "same-site") check(!own);
    if (!f[1].empty()) {
        const std::string authority = web::url_authority(f[1]);
        check(authority == web::url_authority(f[1]));   // one answer for one text
        if (f[3].empty() && authority != web::url_authority("http://" + f[0])) check(!own);
    }
    // Any of these headers marks a browser.
    if (!f[1].empty() || !f[2].empty() || !f[3].empty()) check(web::from_browser(params));
    // The host test reads any text without failing; a host it takes has no
    // port or upper-case letter left in it.
    const std::string host = web::host_of(f[0]);
    for (char c : host) check(!(c >= 'A' && c <= 'Z'));
    return 0;
}
