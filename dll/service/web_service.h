// web_service.h: where the service core's requests to the maker's web
// service go: the usage report's scheme and host, the metadata upload's
// host (always over https) and the address sent with an upload.
#pragma once

#include <string>

namespace velkond {

struct web_service_config {
    std::u16string report_base = u"https://service.korvalune.net";
    std::u16string upload_host = u"upload.korvalune.net";
    std::string upload_email = "streamstat@korvalune.net";
};

// The process's settings (tests point them at their own servers).
web_service_config& web_service();

}  // namespace velkond
