// menu.h: popup menus as the programs call them: building a menu of texts,
// check marks, greyed items, separators and submenus, its default item, and
// the modal menu loop of TrackPopupMenu with the messages it sends its owner.
#pragma once

#include <cstdint>

#include "platform/gui/window_types.h"

namespace gui {

// AppendMenuW flags; RemoveMenu and SetMenuDefaultItem address by position
// with mf_byposition (SetMenuDefaultItem: its third argument 1).
inline constexpr uint32_t mf_string = 0x0, mf_grayed = 0x1, mf_disabled = 0x2, mf_checked = 0x8, mf_popup = 0x10,
                          mf_default = 0x1000, mf_byposition = 0x400, mf_separator = 0x800;
// TrackPopupMenu flags.
inline constexpr uint32_t tpm_leftalign = 0x0, tpm_centeralign = 0x4, tpm_rightalign = 0x8, tpm_topalign = 0x0,
                          tpm_bottomalign = 0x20, tpm_nonotify = 0x80, tpm_returncmd = 0x100,
                          tpm_horposanimation = 0x400, tpm_hornegani = 0x800, tpm_layoutrtl = 0x8000;
// GetSystemMetrics index: non-zero when drop menus align to the right.
inline constexpr int32_t sm_menudropalignment = 40;
// The process default layout bit for right-to-left windows.
inline constexpr uint32_t layout_rtl = 0x1;
inline constexpr uint32_t wm_command = 0x0111;

hmenu create_popup_menu();
// flags: mf_string (with mf_checked, mf_grayed, mf_disabled), mf_popup
// (id is the submenu's handle) or mf_separator. The text is copied.
bool append_menu_w(hmenu menu, uint32_t flags, uintptr_t id, const char16_t* text);
// Takes the item out; a submenu is not destroyed.
bool remove_menu(hmenu menu, uint32_t item, uint32_t flags);
// by_position 1: item is a position; else a command id. 0xFFFFFFFF: no default.
bool set_menu_default_item(hmenu menu, uint32_t item, uint32_t by_position);
// -1 for a handle that is no menu.
int32_t get_menu_item_count(hmenu menu);
bool destroy_menu(hmenu menu);
// The modal menu loop at a screen point. The owner is sent
// wm_initmenupopup (menu, position in its parent, 0 for the tracked menu)
// before each menu drops down and wm_exitmenuloop (1) at the end; a chosen
// item's id is posted as wm_command after the menu closed, or returned with
// tpm_returncmd. Without tpm_returncmd the answer is non-zero on success.
int32_t track_popup_menu(hmenu menu, uint32_t flags, int32_t x, int32_t y, int32_t reserved, hwnd owner,
                         const rect* unused);

bool get_process_default_layout(uint32_t* layout);
bool set_process_default_layout(uint32_t layout);

}  // namespace gui
