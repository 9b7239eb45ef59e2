// hang_up_page.h: the hang-up page, shown while a dial-up connection is up
// (installing or removing the filter driver interrupts it): it names the
// connection, keeps Next unavailable and hangs up every connection on
// request; and the hang-up that the work threads call when the page is
// not part of their wizard.
#pragma once

#include <cstdint>

#include "demon/system/dial_menu.h"
#include "installer/wizard/page_template.h"
#include "installer/wizard/wizard_data.h"
#include "platform/gui/window_types.h"

namespace setup {

class wizard_sheet;

inline constexpr uint16_t id_hangup_connection = 768, id_hangup_button = 769, id_hangup_online = 770,
                          id_hangup_offline = 771, id_hangup_info = 772, id_hangup_start_inst = 773;

bool setup_hang_up_page(wizard_sheet& wizard, const char16_t* caption, wizard_data& data,
                        cl::proppage_template& page_template);
intptr_t dp_hang_up(gui::hwnd page, uint32_t message, gui::wparam w, gui::lparam l);

// The online view (the first connection named, Next unavailable) and the
// offline view (Next available).
void hang_up_page_show_state(gui::hwnd page, const wizard_data& data, const demon::ras_connection_list& connections);
void hang_up_page_show_offline(gui::hwnd page, const wizard_data& data);

// Hangs up every active connection in listing order and waits for each to
// close; false at the first hang-up that fails (the rest are left).
bool hang_up_ras_connections();

}  // namespace setup
