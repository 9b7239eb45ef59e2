// usage_report.h: the usage report: on the driver's usage event the
// driver's report text, what user mode adds to it and the virtual Wi-Fi
// counters go to the maker's web service as one GET request.
#pragma once

#include <cstdint>
#include <string>

#include "common/ini/cached_ini.h"

namespace velkond {

// Section "statistics": how often the virtual Wi-Fi was set up, and that
// count at the last successful report.
struct vwifi_usage {
    uint32_t use = 0;
    uint32_t last = 0;
    std::u16string section = u"statistics";
};

// Reloads global.ini, reads both counters (0 when missing); a last above
// use (the counter was reset) is taken as use.
void get_vwifi_usage(cl::cached_ini& ini, vwifi_usage& record);
// Stores use as the last reported count and writes global.ini back.
void set_vwifi_use_last(cl::cached_ini& ini, const vwifi_usage& record);

// What the query carries besides global.ini's values.
struct usage_figures {
    int32_t geoid = 0;
    bool tablet = false;
    bool laptop = false;
    std::u16string usage_text;    // the driver's reply to "@usage_string", a query fragment itself
    vwifi_usage vwifi;
    std::u16string upnp_figures;  // the router's figures, ready to append (empty without router info)
};

// The path and query of the report, every value from global.ini URL-escaped.
std::u16string usage_report_query(const usage_figures& figures, cl::cached_ini& ini);

// The event job on the "slow" timer.
void usage_report_job();
void arm_usage_report_job();

}  // namespace velkond
