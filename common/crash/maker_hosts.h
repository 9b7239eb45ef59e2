// maker_hosts.h: the host names of the maker's web service (crash reports)
// and update server, and the web addresses the crash dialog names. The
// host names can be pointed elsewhere (a test's loopback server).
#pragma once

#include <string>

namespace cl {

struct maker_hosts {
    std::u16string web_service = u"service.tumo.com";
    std::u16string update_server = u"update.tumo.com";
};

maker_hosts& maker_host_names();

inline constexpr char16_t maker_web_site[] = u"https://www.tumo.com/";
inline constexpr char16_t maker_beta_page[] = u"https://www.tumo.com/beta/";

}  // namespace cl
