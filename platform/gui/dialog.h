// dialog.h: dialogs from in-memory templates and the controls they hold
// (static text, icon and bitmap statics, push buttons and check boxes,
// edits, sorted drop-down combo boxes, progress bars, links and list views
// with check boxes and one selected row), the window texts and enabled
// state of those windows, window timers and the beeps and message boxes
// that dialogs give.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/gui/message_box_indirect.h"
#include "platform/gui/window_types.h"

namespace gui {

using dlg_proc = intptr_t (*)(hwnd window, uint32_t message, wparam w, lparam l);

inline constexpr uint32_t wm_enable = 0x000A, wm_settext = 0x000C, wm_gettext = 0x000D,
                          wm_gettextlength = 0x000E, wm_setfont = 0x0030, wm_getfont = 0x0031, wm_notify = 0x004E,
                          wm_seticon = 0x0080, wm_initdialog = 0x0110, wm_command = 0x0111;

// Notification codes.
inline constexpr uint32_t bn_clicked = 0, cbn_selchange = 1;
inline constexpr uint32_t nm_click = uint32_t(-2), nm_dblclk = uint32_t(-3), nm_return = uint32_t(-4);

// NMHDR.
struct nmhdr {
    hwnd from = nullptr;
    uintptr_t id = 0;
    uint32_t code = 0;
};

// Control messages.
inline constexpr uint32_t bm_getcheck = 0x00F0, bm_setcheck = 0x00F1, bm_click = 0x00F5;
inline constexpr uint32_t bst_unchecked = 0, bst_checked = 1;
inline constexpr uint32_t cb_addstring = 0x0143, cb_getcount = 0x0146, cb_getcursel = 0x0147,
                          cb_getlbtext = 0x0148, cb_getlbtextlen = 0x0149, cb_setcursel = 0x014E;
inline constexpr intptr_t cb_err = -1;
inline constexpr uint32_t stm_setimage = 0x0172, stm_getimage = 0x0173;
inline constexpr uint32_t image_icon = 1;
inline constexpr uint32_t pbm_setrange = 0x0401, pbm_setpos = 0x0402, pbm_getpos = 0x0408;
// MAKELPARAM(low, high) of PBM_SETRANGE.
inline constexpr lparam progress_range(uint16_t low, uint16_t high) { return lparam(uint32_t(low) | uint32_t(high) << 16); }
inline constexpr uint32_t lvm_getitemcount = 0x1004, lvm_getitemstate = 0x102C, lvm_setitemstate = 0x102B,
                          lvm_insertitemw = 0x104D, lvm_getitemw = 0x104B, lvm_getitemtextw = 0x1073,
                          lvm_insertcolumnw = 0x1061, lvm_setcolumnw = 0x1060, lvm_getcolumnwidth = 0x101D,
                          lvm_setextendedlistviewstyle = 0x1036, lvm_deleteallitems = 0x1009,
                          lvm_getnextitem = 0x100C;
inline constexpr uint32_t lvs_ex_checkboxes = 0x4;
// The selected state of an item (LVM_GETITEMSTATE, LVM_SETITEMSTATE; one
// item at a time), its state image, and LVM_GETNEXTITEM's search for it.
inline constexpr uint32_t lvis_selected = 0x2, lvis_stateimagemask = 0xF000;
inline constexpr uint32_t lvni_selected = 0x2;
inline constexpr uint32_t icon_big = 1, icon_small = 0;

// Static and button styles the dialogs read.
inline constexpr uint32_t ss_icon = 0x3, ss_bitmap = 0xE, ss_typemask = 0x1F;
inline constexpr uint32_t bs_autocheckbox = 0x3, bs_typemask = 0xF;
inline constexpr uint32_t ws_tabstop = 0x00010000;

// LVITEMW as far as the dialogs use it (mask, item, sub item, state, state
// mask, text and its size).
struct lv_item_w {
    uint32_t mask = 0;
    int32_t item = 0;
    int32_t sub_item = 0;
    uint32_t state = 0;
    uint32_t state_mask = 0;
    char16_t* text = nullptr;
    int32_t text_max = 0;
    int32_t image = 0;
    lparam param = 0;
};
inline constexpr uint32_t lvif_text = 0x1, lvif_param = 0x4, lvif_state = 0x8;

// LVCOLUMNW as far as the dialogs use it (mask, format, width, title and
// its size, sub item).
struct lv_column_w {
    uint32_t mask = 0;
    int32_t fmt = 0;
    int32_t cx = 0;
    char16_t* text = nullptr;
    int32_t text_max = 0;
    int32_t sub_item = 0;
};
inline constexpr uint32_t lvcf_width = 0x2, lvcf_text = 0x4;

// The dialog's own values (get/set_window_long_ptr_w indexes).
inline constexpr int32_t dwlp_msgresult = 0, dwlp_dlgproc = 8, dwlp_user = 16;

// A modeless dialog from an in-memory template, child of parent when the
// template has WS_CHILD; the procedure gets wm_initdialog with param. Null
// when the template cannot be read or a control cannot be made.
hwnd create_dialog_indirect_param_w(hinstance instance, const void* dialog_template, hwnd parent, dlg_proc proc,
                                    lparam param);
// DialogBoxIndirectParamW: a modal dialog from an in-memory template, run
// on the calling thread until end_dialog; its end value, or -1 when the
// template cannot be read or a control cannot be made. The owner (may be
// null) is disabled while it runs. A test's dialog driver (dialog_driver.h)
// acts whenever the loop is idle.
intptr_t dialog_box_indirect_param_w(hinstance instance, const void* dialog_template, hwnd owner, dlg_proc proc,
                                     lparam param);
// EndDialog: marks the modal dialog's end with its value (from any thread;
// the first call's value counts); false for a window that is not one.
bool end_dialog(hwnd dialog, intptr_t result);
// Dialog units to pixels by the template's font.
bool map_dialog_rect(hwnd dialog, rect* r);
hwnd get_dlg_item(hwnd dialog, int32_t id);
int32_t get_dlg_ctrl_id(hwnd control);
// Texts and enabled state of the windows that the dialog manager made.
bool set_window_text_w(hwnd window, const char16_t* text);
int32_t get_window_text_w(hwnd window, char16_t* out, int32_t size);
std::u16string window_text(hwnd window);
bool enable_window(hwnd window, bool enable);
bool is_window_enabled(hwnd window);

// Window timers: wm_timer with the id is posted once the platform clock
// has passed the period, again every period, until kill_timer.
uintptr_t set_timer(hwnd window, uintptr_t id, uint32_t period_ms);
bool kill_timer(hwnd window, uintptr_t id);
// Posts the wm_timer of every due timer of the caller's windows.
void post_due_timers();

// INITCOMMONCONTROLSEX and InitCommonControlsEx: the controls of the dialog
// manager exist from the start; a description of 8 bytes is accepted.
struct init_common_controls_ex_t {
    uint32_t size = 8;
    uint32_t classes = 0;
};
inline constexpr uint32_t icc_win95_classes = 0xFF, icc_userex_classes = 0x200;
bool init_common_controls_ex(const init_common_controls_ex_t* controls);

// MessageBeep: kept as the last beep's type for the test driver.
bool message_beep(uint32_t type);
uint32_t last_message_beep();
inline constexpr uint32_t mb_iconerror = mb_iconhand;

// MessageBoxW: answered by the wizard driver's script while one runs
// (recorded in its transcript), else shown as MessageBoxIndirectW shows it
// (on a desktop the user answers; without one it is recorded).
int32_t message_box_w(hwnd owner, const char16_t* text, const char16_t* caption, uint32_t type);

}  // namespace gui

namespace gui::detail {

// The classes of the dialog manager's windows ("#32770" and the controls).
void register_dialog_classes();
// Paints a window of the dialog manager as it looks now.
void paint_dialog_window(hwnd window);
// A page of a property sheet: the template made a child of the sheet.
hwnd create_page_dialog(hinstance instance, const void* dialog_template, hwnd sheet, dlg_proc proc, lparam param);
// A window of the dialog manager's classes made outside a template (the
// sheet's own controls): its id, class and text, as a child of its parent.
void register_dialog_window(hwnd window, int32_t id, std::u16string_view class_name, std::u16string_view text);

// The wizard driver answers message boxes while its script runs: true with
// the answer when it took the box.
using message_box_answerer = bool (*)(hwnd owner, const char16_t* text, const char16_t* caption, uint32_t type,
                                      int32_t& answer);
void set_message_box_answerer(message_box_answerer answerer);

// The modal form of a dialog: end_dialog works on it.
hwnd create_modal_dialog(hinstance instance, const void* dialog_template, hwnd owner, dlg_proc proc, lparam param);
// True with the end value once end_dialog marked the dialog.
bool modal_dialog_ended(hwnd dialog, intptr_t& result);

// What the driver's transcript reads of a control.
struct control_view {
    std::u16string class_name;
    std::u16string text;
    uint32_t check = 0;
    int32_t position = 0;
    void* image = nullptr;
};
bool read_control(hwnd control, control_view& out);
// The dialog's controls in template order, with their ids.
struct dialog_child {
    int32_t id = 0;
    hwnd window = nullptr;
};
std::vector<dialog_child> dialog_children(hwnd dialog);

}  // namespace gui::detail
