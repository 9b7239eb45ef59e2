// prop_sheet.h: property-sheet pages as the wizards describe them
// (PROPSHEETPAGEW in its 64-bit layout) and their creation and destruction.
#pragma once

#include <cstdint>
#include <string>

#include "platform/gui/dialog.h"

namespace gui {

struct prop_sheet_page_object;
using hpropsheetpage = prop_sheet_page_object*;

// PROPSHEETPAGEW (104 bytes). With psp_dlgindirect the template is an
// in-memory dialog template, else a resource name.
struct prop_sheet_page_w {
    uint32_t size = 104;
    uint32_t flags = 0;
    hinstance instance = nullptr;
    const void* dialog_template = nullptr;
    hicon icon = nullptr;
    const char16_t* title = nullptr;
    dlg_proc proc = nullptr;
    lparam param = 0;
    void* callback = nullptr;
    uint32_t* ref_parent = nullptr;
    const char16_t* header_title = nullptr;
    const char16_t* header_subtitle = nullptr;
    void* activation_context = nullptr;
    hbitmap header_bitmap = nullptr;
};
static_assert(sizeof(prop_sheet_page_w) == 104);

inline constexpr uint32_t psp_dlgindirect = 0x1, psp_hideheader = 0x800, psp_useheadertitle = 0x1000,
                          psp_useheadersubtitle = 0x2000;

// PROPSHEETHEADERW (96 bytes) for a wizard of pages.
struct prop_sheet_header_w {
    uint32_t size = 96;
    uint32_t flags = 0;
    hwnd parent = nullptr;
    hinstance instance = nullptr;
    hicon icon = nullptr;
    const char16_t* caption = nullptr;
    uint32_t page_count = 0;
    uintptr_t start_page = 0;   // an index (the name form is not used)
    hpropsheetpage* pages = nullptr;
    void* callback = nullptr;
    hbitmap watermark = nullptr;
    void* palette = nullptr;
    hbitmap header = nullptr;
};
static_assert(sizeof(prop_sheet_header_w) == 96);

inline constexpr uint32_t psh_watermark = 0x8000, psh_usehbmwatermark = 0x10000, psh_header = 0x80000,
                          psh_usehbmheader = 0x100000, psh_wizard97 = 0x01000000;

// Sheet messages, notifications and buttons.
inline constexpr uint32_t psm_setwizbuttons = wm_user + 112, psm_pressbutton = wm_user + 113,
                          psm_restartwindows = wm_user + 106, psm_rebootsystem = wm_user + 107;
// The sheet's results when a page asked for a restart of Windows or of the
// system (PSM_RESTARTWINDOWS, PSM_REBOOTSYSTEM) before the sheet closed.
inline constexpr intptr_t id_psrestartwindows = 2, id_psrebootsystem = 3;
inline constexpr uint32_t psn_setactive = uint32_t(-200), psn_killactive = uint32_t(-201),
                          psn_wizback = uint32_t(-206), psn_wiznext = uint32_t(-207),
                          psn_wizfinish = uint32_t(-208), psn_querycancel = uint32_t(-209),
                          psn_queryinitialfocus = uint32_t(-213);
inline constexpr uint32_t pswizb_back = 1, pswizb_next = 2, pswizb_finish = 4, pswizb_disabledfinish = 8;
inline constexpr uint32_t psbtn_back = 0, psbtn_next = 1, psbtn_finish = 2, psbtn_cancel = 5;
inline constexpr int32_t id_back = 12323, id_next = 12324, id_finish = 12325, id_cancel = 2,
                         id_bottom_divider = 12326, id_header_divider = 12327;

// PSHNOTIFY: the header and the lparam of the notification.
struct psh_notify {
    nmhdr header;
    lparam param = 0;
};

// The page as created: a copy of the description with its header texts.
struct prop_sheet_page_object {
    prop_sheet_page_w description;
    std::u16string header_title, header_subtitle;
};

// Null when the description is not a page of this layout (size below 104,
// no template, no dialog procedure).
hpropsheetpage create_property_sheet_page_w(const prop_sheet_page_w* page);
bool destroy_property_sheet_page(hpropsheetpage page);

// Shows the wizard modally; the pages are the sheet's from then on. -1 when
// it cannot be shown (no display and no test script, no page accepted its
// activation), 0 when it was cancelled, 1 when it was finished; 2 or 3 in
// place of either when a page asked for a restart of Windows or the system.
intptr_t property_sheet_w(const prop_sheet_header_w* header);

}  // namespace gui
