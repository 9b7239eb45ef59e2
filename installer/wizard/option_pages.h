// option_pages.h: the interior pages around the directory page: the
// agreement page with its licence text, the restore-point page, the usage
// statistics page, the notice page for current Windows versions (the Vista
// page, which makes the wizard taller for its picture) and the TCP settings
// page after the progress page; with the error line that pages show.
#pragma once

#include <cstdint>
#include <string>

#include "installer/wizard/page_template.h"
#include "installer/wizard/wizard_data.h"
#include "platform/gui/window_types.h"

namespace setup {

inline constexpr uint16_t id_option_check = 768, id_license_text = 769, id_restore_point_icon = 769,
                          id_metadata_check = 769, id_metadata_link = 770, id_vista_picture = 768;
// The status icon and text of a page (the directory page's, the virtual
// Wi-Fi page's).
inline constexpr uint16_t id_status_icon = 770, id_status_text = 771;

// The receive window the TCP settings page asks for: 3125000 bytes per
// second for 300 ms.
inline constexpr uint32_t tcp_line_rate = 3125000, tcp_wanted_ms = 300;
inline constexpr uint32_t tcp_wanted_rwin = tcp_line_rate * tcp_wanted_ms / 1000;

bool setup_license_page(wizard_sheet& wizard, const char16_t* caption, wizard_data& data,
                        cl::proppage_template& page_template);
bool setup_vista_page(wizard_sheet& wizard, const char16_t* caption, wizard_data& data,
                      cl::proppage_template& page_template);
// The licence file (install.ini licensefile) line by line, each line ending
// in CR LF; false when it does not open (the text is then empty).
bool load_license_text(std::u16string& text);

intptr_t dp_license(gui::hwnd page, uint32_t message, gui::wparam w, gui::lparam l);
intptr_t dp_restore_point(gui::hwnd page, uint32_t message, gui::wparam w, gui::lparam l);
intptr_t dp_usage_stats(gui::hwnd page, uint32_t message, gui::wparam w, gui::lparam l);
intptr_t dp_vista(gui::hwnd page, uint32_t message, gui::wparam w, gui::lparam l);
intptr_t dp_tcp_settings(gui::hwnd page, uint32_t message, gui::wparam w, gui::lparam l);

// Shows the status icon as it is and the text, refuses the page change
// being handled (message result -1) and beeps.
void show_page_error(gui::hwnd page, std::u16string text);

// What the page procedures share: the wizard data kept at WM_INITDIALOG,
// buttons and presses posted to the sheet, a control's check state.
wizard_data* page_data(gui::hwnd page);
wizard_data* keep_page_data(gui::hwnd page, gui::lparam description);
void page_set_buttons(gui::hwnd page, uint32_t buttons);
void page_press_button(gui::hwnd page, uint32_t button);
bool page_checked(gui::hwnd page, int32_t id);
void page_show(gui::hwnd page, int32_t id, bool visible);

}  // namespace setup
