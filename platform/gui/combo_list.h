// combo_list.h: the dropped list of a drop-down combo box, shown as a popup
// menu below its field (internal to platform/gui).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/gui/window_types.h"

namespace gui::detail {

// Runs the list modally at the screen point with the current item checked;
// the index chosen, or -1 when it was dismissed.
int32_t drop_combo_list(hwnd combo, const std::vector<std::u16string>& items, int32_t current, point at);

}  // namespace gui::detail
