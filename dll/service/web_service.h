// web_service.h: where the service core's requests to the maker's web
// service go: the usage report's scheme and host, the metadata upload's
// host (always over https) and the address sent with an upload.
#pragma once

#include <string>

namespace velkond {

// Names in the reserved top-level domain "invalid": they never resolve, so
// nothing leaves the machine until the service's real host is set here.
struct web_service_config {
    std::u16string report_base = u"https://usage.korvalune.invalid";
    std::u16string upload_host = u"upload.korvalune.invalid";
    std::string upload_email = "streamstat@korvalune.invalid";
};

// The process's settings (tests point them at their own servers).
web_service_config& web_service();

}  // namespace velkond
