// message_box.cpp: MessageBoxIndirectW as the recorded message box.
#include "platform/gui/message_box_indirect.h"

#include "platform/win32/crash/message_box.h"
#include "platform/win32/sync/win_error.h"

namespace gui {

int32_t message_box_indirect_w(const msgbox_params_w* params)
{
    if (!params || params->size != sizeof(msgbox_params_w)) {
        win::set_last_error(win::error_invalid_parameter);
        return 0;
    }
    return win::message_box_w(params->owner, params->text ? params->text : u"", params->caption, params->style);
}

}  // namespace gui
