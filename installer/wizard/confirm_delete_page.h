// confirm_delete_page.h: the uninstall wizard's confirm-delete page: the
// files and folders the undo left for the user, one check box each; on Next
// the ticked ones are deleted, the folders the undo could not remove are
// removed once empty, and the product's data folder goes too.
#pragma once

#include <cstdint>

#include "platform/gui/window_types.h"

namespace setup {

inline constexpr uint16_t id_confirm_info = 768, id_confirm_list = 769;

intptr_t dp_confirm_delete(gui::hwnd page, uint32_t message, gui::wparam w, gui::lparam l);

// The item's (sub item's) text into the buffer of size characters; the
// number of characters copied.
intptr_t listview_get_item_text(gui::hwnd list, int32_t item, int32_t sub_item, char16_t* buffer, int32_t size);

}  // namespace setup
