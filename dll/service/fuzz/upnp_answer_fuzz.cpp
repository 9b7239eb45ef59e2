// upnp_answer_fuzz.cpp: random documents as a gateway's description (first
// byte even) or as a SOAP answer (odd) through their reading: every control
// URL kept stays on the device's address, every answer gives arguments or a
// failure.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/xml/xml_doc.h"
#include "dll/service/upnp_gateway.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    velkond::upnp_route route;
    route.local = route.router = cl::dual_ip_adr::from(cl::ip_adr{{192, 0, 2, 1}});
    velkond::upnp_device d(route.router, "uuid:fuzz", "upnp:rootdevice", "http://192.0.2.1:49000/d.xml", route);
    if (data[0] % 2 == 0) {
        d.read_description(text);
        for (const auto& [key, url] : d.services)
            if (key.find('|') == std::string::npos || !d.url_on_device(url)) std::abort();
        return 0;
    }
    cl::xml_doc doc;
    if (!doc.load_xml(text, false)) return 0;
    velkond::soap_args out;
    const bool ok = velkond::read_soap_answer(doc, "urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1", out, false);
    if (!ok && out.empty()) std::abort();
    for (const auto& [name, value] : out) velkond::answer_number(value, velkond::max_rate_bps);
    return 0;
}
