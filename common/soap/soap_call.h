// soap_call.h: one SOAP 1.1 action over HTTP, its answer handed back as a
// parsed document (a synthetic error document when there is no usable
// answer).
#pragma once

#include <string>

#include "common/http_client/http_request.h"
#include "common/xml/xml_doc.h"

namespace cl {

// The envelope around the caller's body, byte for byte as it is posted.
std::string soap_envelope(const std::string& body);

// Posts the action to the control URL (all texts UTF-8). True when the
// server answered below 400 with a body, which is then loaded into doc
// (doc.loaded tells whether it parsed); otherwise doc holds an envelope
// whose body is "_error" with the status (or the empty answer) and the
// result is false. The bounds limit the exchange's time, cancel it and
// keep it from following redirects.
bool soap_call(xml_doc& doc, const std::string& url, bool trace, const std::string& body,
               const std::string& action, bool ignore_cert_errors, const http_bounds& bounds = {});

}  // namespace cl
