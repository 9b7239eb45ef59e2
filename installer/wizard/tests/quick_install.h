// quick_install.h: the install procedure that page tests put behind the
// progress page: it waits until the test releases it, then ends in success
// and moves the wizard on.
#pragma once

#include <cstdint>

#include "installer/wizard/progress_page.h"
#include "installer/wizard/wizard_data.h"
#include "installer/wizard/wizard_sheet.h"
#include "platform/win32/sync/event.h"
#include "platform/win32/sync/wait.h"

// The event a test sets once the progress page has been seen.
inline win::handle& install_release()
{
    static win::handle event = nullptr;
    return event;
}

inline uint32_t quick_install(void* parameter)
{
    auto& c = *static_cast<setup::progress_context*>(parameter);
    win::wait_for_single_object(install_release(), win::infinite);
    c.data->wizard->success = true;
    c.data->result_text = u"installed";
    setup::progress_press_button(c, gui::psbtn_next);
    return 0;
}
