// ssdp_answer_fuzz.cpp: random datagrams as the discovery sockets receive
// them, through the header reading and the check of the LOCATION against the
// answering gateway's address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "dll/service/upnp_gateway.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const std::string& line : velkond::split_header_lines(text))
        if (line.empty() || line.find('\r') != std::string::npos) std::abort();
    std::string usn, st, location;
    if (velkond::parse_ssdp_answer(text, usn, st, location)) {
        if (usn.empty() || st.empty() || location.empty()) std::abort();
        // A device is only ever made for a LOCATION on the gateway's own address.
        velkond::upnp_route route;
        route.local = route.router = cl::dual_ip_adr::from(cl::ip_adr{{192, 0, 2, 1}});
        const velkond::upnp_device d(route.router, usn, "upnp:rootdevice", "http://192.0.2.1:1900/", route);
        if (d.url_on_device(location) && location.find("192.0.2.1") == std::string::npos) std::abort();
    }
    return 0;
}
