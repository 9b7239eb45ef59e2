// virtual_wifi_pages.h: the virtual Wi-Fi's start and stop wizards (one
// interior page each), the check made before either is chosen, and the
// checks before the start wizard.
#pragma once

#include <cstdint>

#include "installer/wizard/page_template.h"
#include "installer/wizard/wizard_data.h"
#include "platform/gui/window_types.h"

namespace setup {

class wizard_sheet;

// Controls of the two pages.
inline constexpr uint16_t id_vw_ssid = 768, id_vw_password = 769, id_vw_error_icon = 770, id_vw_error_text = 771,
                          id_vw_connection = 772, id_vw_device = 773, id_vw_info_link = 774, id_vw_autostart = 775;

// False, with the error box, when the machine has no ready WLAN interface.
bool virtual_wifi_precheck();
// Before the start wizard: connection sharing must be there and the
// connection list be read into the wizard data; false (with the error box)
// when the wizard is not to be shown.
bool virtual_wifi_start_checks(wizard_data& data);

void setup_virtual_wifi_wizard(wizard_sheet& wizard, wizard_data& data, cl::proppage_template& page_template);
void setup_virtual_wifi_stop_wizard(wizard_sheet& wizard, wizard_data& data, cl::proppage_template& page_template);
// The pages are added to the wizard data's wizard.
bool setup_virtual_wifi_page(const char16_t* caption, wizard_data& data, cl::proppage_template& page_template);
bool setup_virtual_wifi_stop_page(const char16_t* caption, wizard_data& data, cl::proppage_template& page_template);
intptr_t dp_virtual_wifi(gui::hwnd page, uint32_t message, gui::wparam w, gui::lparam l);
intptr_t dp_virtual_wifi_stop(gui::hwnd page, uint32_t message, gui::wparam w, gui::lparam l);

}  // namespace setup
