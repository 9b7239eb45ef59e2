// wizard_data.h: the data of one wizard run, which every page receives and
// the work threads reach through their progress context: the wizard's type,
// the language, the texts the pages show, the choices the pages make and
// what the wizard loop found out about the system and an existing
// installation. The wizard loop owns it for its whole run, so the choices
// survive a change of language.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/wlan/hosted_network.h"
#include "installer/tasks/close_programs.h"
#include "installer/tasks/ics.h"
#include "installer/wizard/wizard_sheet.h"

namespace setup {

// Page numbers, written by each page when it becomes active.
inline constexpr int32_t page_license = 1, page_restore_point = 3, page_directory = 5, page_tcp_settings = 6,
                         page_hang_up = 7, page_progress = 8, page_confirm_delete = 9, page_vista = 10,
                         page_usage_stats = 17, page_virtual_wifi_start = 23, page_virtual_wifi_stop = 24;

// Add-on modes.
inline constexpr int32_t addons_none = 0, addons_only = 1, addons_included = 2;

struct wizard_data {
    uint16_t language = 0;              // the id of the loaded texts; the welcome page's choice
    std::u16string license_text;
    std::u16string install_dir;         // proposed by the wizard loop, chosen on the directory page
    std::u16string existing_dir;        // the existing installation's folder, with trailing backslash
    uint32_t installed_version = 0;
    uint32_t installed_build = 0;
    bool installed_found = false;
    std::u16string result_text;         // the work thread's result for the finish page
    std::u16string log_file;
    std::u16string log_link_text;
    std::u16string confirm_delete_info;
    std::vector<std::u16string> confirm_first, confirm_second;
    int32_t type = 0;                   // 0 install, 1 uninstall, 10 and 11 virtual Wi-Fi start and stop
    wizard_sheet* wizard = nullptr;
    int32_t current_page = 0;
    bool restore_point = true;
    bool usage_stats = false;
    bool usage_metadata = false;
    bool start_daemon = true;
    bool finish_link_default = true;
    uint32_t default_reg_id = 0;
    int32_t addon_mode = addons_none;
    window_class_warnings warn_classes;
    std::vector<finish_checkbox> finish_checkboxes;
    bool remove_mordat = false;
    bool take_mordat_password = false;
    std::u16string mordat_password;
    // The virtual Wi-Fi wizards' hosted network, connection sharing and the
    // connections it found (type 10).
    cl::wireless_hosted_network hosted_network;
    ICS ics;
    std::vector<ics_connection> connections;
};

}  // namespace setup
