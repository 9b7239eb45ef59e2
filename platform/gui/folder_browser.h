// folder_browser.h: the folder browser's dialog as a user sees it: the
// computer's drives, then the folders of the chosen one a level at a time
// (internal to platform/gui; SHBrowseForFolderW reaches it through
// folder_browser_dialog).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/gui/window_types.h"

namespace gui::detail {

// The dialog's controls: the caller's title, the folder shown, its
// sub-folders (".." first, which goes up a level; the drives at the top).
inline constexpr int32_t id_browser_title = 0x3742, id_browser_folder = 0x3743, id_browser_list = 0x3744;

// Runs the dialog modal to owner's top-level window: a click selects a
// row, a double click opens it, OK takes the selected folder (or the one
// shown when none is selected). True with the folder's path ("C:\" for a
// drive), false when the user cancelled.
bool run_folder_browser(hwnd owner, std::u16string_view title, std::u16string& folder);

}  // namespace gui::detail
