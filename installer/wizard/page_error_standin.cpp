// page_error_standin.cpp: the page's error icon and text shown, the page
// kept and the error beep.
#include "installer/wizard/page_error_standin.h"

#include "platform/gui/dialog.h"
#include "platform/gui/window_system.h"

namespace setup {

void show_page_error(gui::hwnd page, const std::u16string& text)
{
    gui::show_window(gui::get_dlg_item(page, id_page_error_icon), gui::sw_show);
    const gui::hwnd line = gui::get_dlg_item(page, id_page_error_text);
    gui::set_window_text_w(line, text.c_str());
    gui::show_window(line, gui::sw_show);
    gui::set_window_long_ptr_w(page, gui::dwlp_msgresult, -1);
    gui::message_beep(gui::mb_iconerror);
}

}  // namespace setup
