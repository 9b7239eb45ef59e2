// wizard_data_standin.h: the wizard run's data as the pages built so far
// read and write it, until the wizard loop that owns it is built: the
// wizard type, the current page number, the result text for the finish
// page and the wizard, and the virtual Wi-Fi's hosted network, connection
// sharing and connection list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/wlan/hosted_network.h"
#include "installer/tasks/ics.h"

namespace setup {

class wizard_sheet;

struct wizard_data {
    int32_t type = 0;   // 0 the install wizard, 1 the uninstall wizard
    int32_t current_page = 0;
    std::u16string result_text;
    wizard_sheet* wizard = nullptr;
    cl::wireless_hosted_network hosted_network;
    ICS ics;
    std::vector<ics_connection> connections;
};

}  // namespace setup
