// uninstall_thread_standin.cpp: an uninstallation that does nothing: it
// moves the page on and reports no success.
#include "installer/threads/uninstall_thread_standin.h"

#include "installer/wizard/progress_page.h"
#include "platform/gui/prop_sheet.h"

namespace setup {

uint32_t uninstall_progress_proc(void* context)
{
    auto* c = static_cast<progress_context*>(context);
    // A silent run has no page to move on.
    if (c && c->page) progress_press_button(*c, gui::psbtn_next);
    return 0;
}

}  // namespace setup
