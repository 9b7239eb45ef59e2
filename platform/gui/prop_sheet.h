// prop_sheet.h: property-sheet pages as the wizards describe them
// (PROPSHEETPAGEW in its 64-bit layout) and their creation and destruction.
#pragma once

#include <cstdint>
#include <string>

#include "platform/gui/window_types.h"

namespace gui {

using dlg_proc = intptr_t (*)(hwnd window, uint32_t message, wparam w, lparam l);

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

// The page as created: a copy of the description with its header texts.
struct prop_sheet_page_object {
    prop_sheet_page_w description;
    std::u16string header_title, header_subtitle;
};

// Null when the description is not a page of this layout (size below 104,
// no template, no dialog procedure).
hpropsheetpage create_property_sheet_page_w(const prop_sheet_page_w* page);
bool destroy_property_sheet_page(hpropsheetpage page);

}  // namespace gui
