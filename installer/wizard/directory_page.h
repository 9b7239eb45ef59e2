// directory_page.h: the installation-directory page: the folder shown, the
// folder browser, and the checks of a chosen folder (not setup's own, on a
// fixed drive, with room for the installation, preferably beside the old
// installation or Windows) with their status line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/gui/gdi_objects.h"
#include "platform/gui/window_types.h"

namespace setup {

inline constexpr uint16_t id_directory_edit = 768, id_directory_change = 769;

// Checks the folder and shows the first failure (Next off) or the
// recommendation (Next on) on the page; the beep sounds for either.
void check_install_dir(gui::hwnd page, const std::u16string& dir, const std::u16string& existing_dir,
                       gui::hicon icon, bool beep);
// The status line: Next when allowed (Back unless the pages before are
// skipped), the icon and the text shown.
void show_page_status(gui::hwnd page, const std::u16string& text, gui::hicon icon, bool allow_next);
// "C:\" for a path on drive C:, the path with a trailing backslash for any
// other of two characters or more, empty below that.
std::u16string drive_root(std::u16string_view path);
// The disk space that the files below the folder take, each rounded up to
// whole clusters (cluster must not be 0).
uint64_t dir_size(const std::u16string& dir, uint64_t cluster, bool recurse);
// The folder browser below the computer's drives: true when a folder was
// chosen (its path then replaces path when it can be read).
bool browse_for_folder(gui::hwnd owner, const std::u16string& title, std::u16string& path);

intptr_t dp_select_dir(gui::hwnd page, uint32_t message, gui::wparam w, gui::lparam l);

}  // namespace setup
