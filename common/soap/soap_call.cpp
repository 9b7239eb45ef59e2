// soap_call.cpp: the SOAP envelope and headers that UPnP devices expect,
// posted with the HTTP client, and the answer or the error document.
#include "common/soap/soap_call.h"

#include "common/http_client/http_request.h"
#include "common/text/utf8.h"
#include "platform/com/com.h"

namespace cl {

// Frames a body as a SOAP envelope, posts it and fills the caller's document from the outcome.
// soap_envelope serves both directions: it wraps the request, and it wraps the _error element when
// the answer is not usable, so callers can query either result with the same path.
std::string soap_envelope(const std::string& body)
{
    // The SOAP 1.1 envelope and encoding namespaces.
    std::string out =
        "<?xml version=\"1.0\"?>\n"
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>\n";
    // The body goes in unescaped, so it must already be well-formed XML.
    out += body;
    out += "\n</s:Body></s:Envelope>";
    return out;
}

bool soap_call(xml_doc& doc, const std::string& url, bool trace, const std::string& body,
               const std::string& action, bool ignore_cert_errors, const http_bounds& bounds)
{
    doc.loaded = false;
    http_request request;
    request.method = u"POST";
    request.body = soap_envelope(body);
    request.headers["SOAPACTION"] = u"\"" + from_utf8(action) + u"\"";
    request.headers["EXT"] = u"";
    request.headers["Content-Type"] = u"text/xml";
    request.ignore_cert_errors = ignore_cert_errors;
    request.bounds = bounds;
    request.execute(from_utf8(url));

    const bool com_ready = com::co_initialize_ex(nullptr, com::coinit_apartmentthreaded) >= 0;
    bool answered = false;
    // Without any answer the status is -1, which the cast makes 4294967295, so it takes the error
    // branch too.
    if (uint32_t(request.status) < 400 && !request.response.empty()) {
        doc.load_xml(request.response, trace);
        answered = true;
    } else {
        const std::string text =
            uint32_t(request.status) >= 400 ? std::to_string(uint32_t(request.status)) : request.response;
        doc.load_xml(soap_envelope("<_error>" + text + "</_error>"), trace);
    }
    // Only a successful initialisation may be balanced; after a failed one this would end the
    // caller's own apartment.
    if (com_ready)
        com::co_uninitialize();
    return answered;
}

}  // namespace cl
