// ssdp_answer_fuzz.cpp: random datagrams as the discovery sockets receive
// them, through the header reading and the check of the LOCATION against the
// answering gateway's address.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/http_client/http_request.h"
#include "common/text/convert.h"
#include "dll/service/upnp_gateway.h"

namespace {

// Whether the system resolver reads the host as a numeric address of
// 192.0.2.1 (plain or IPv4-mapped), as the HTTP client would connect to it.
bool resolver_reads_gateway(std::string host)
{
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || !list) return false;
    static const uint8_t v4[4] = {192, 0, 2, 1};
    static const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1};
    bool same = false;
    if (list->ai_family == AF_INET)
        same = std::memcmp(&reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr, v4, 4) == 0;
    else if (list->ai_family == AF_INET6)
        same = std::memcmp(&reinterpret_cast<sockaddr_in6*>(list->ai_addr)->sin6_addr, mapped, 16) == 0;
    freeaddrinfo(list);
    return same;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const std::string& line : velkond::split_header_lines(text))
        if (line.empty() || line.find('\r') != std::string::npos) std::abort();
    std::string usn, st, location;
    if (velkond::parse_ssdp_answer(text, usn, st, location)) {
        if (usn.empty() || st.empty() || location.empty()) std::abort();
        // A device is only ever made for a LOCATION that the resolver reads
        // as the gateway's own address.
        velkond::upnp_route route;
        route.local = route.router = cl::dual_ip_adr::from(cl::ip_adr{{192, 0, 2, 1}});
        const velkond::upnp_device d(route.router, usn, "upnp:rootdevice", "http://192.0.2.1:1900/", route);
        if (d.url_on_device(location)) {
            cl::url_parts parts;
            cl::http_request::split_url(parts, cl::to_wide(cl::cp_utf8, location));
            if (!resolver_reads_gateway(cl::to_multibyte(cl::cp_utf8, parts.host))) std::abort();
        }
    }
    return 0;
}
