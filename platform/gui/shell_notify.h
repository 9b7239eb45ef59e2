// shell_notify.h: the taskbar's notification area as programs call it
// (Shell_NotifyIconW): icons with a tip text whose mouse events come back as
// a message of the owner window.
#pragma once

#include <cstdint>

#include "platform/gui/window_types.h"

namespace gui {

// nim_add (fails for an icon already there), nim_modify and nim_delete (fail
// for one that is not); the record must have the full size. The window and
// id name the icon; nif_message, nif_icon and nif_tip say which of the
// callback message, image and tip the call sets.
bool shell_notify_icon_w(uint32_t message, const notify_icon_data_w* data);

}  // namespace gui
