// page_template.h: the wizard page template (a dialog template in the
// pages' style and font) and the control styles the page builders use.
#pragma once

#include "common/dlgbox/dlgbox_template.h"

namespace cl {

class proppage_template : public dlgbox_template {
public:
    proppage_template();
    // Style 0x80C808C8 (pop-up, caption, system menu, centred, modal frame,
    // font given, fixed system font), no controls, position and size 0,
    // empty caption, "MS Shell Dlg" 8; buffers freed.
    void reset() override { init(); }
    virtual void init();
};

}  // namespace cl

namespace setup {

// Page sizes in dialog units: interior pages below the sheet's header,
// exterior pages (welcome, finish) beside the watermark.
inline constexpr int16_t interior_cx = 317, interior_cy = 143;
inline constexpr int16_t exterior_cx = 317, exterior_cy = 193;

// Control styles (WS_CHILD added by the template).
inline constexpr uint32_t style_text = 0x10000080;           // visible, SS_NOPREFIX
inline constexpr uint32_t style_hidden_text = 0x00000080;
inline constexpr uint32_t style_icon = 0x10000003;           // visible, SS_ICON
inline constexpr uint32_t style_hidden_icon = 0x00000003;
inline constexpr uint32_t style_link = 0x10000000;
inline constexpr uint32_t style_tab_link = 0x50010000;
inline constexpr uint32_t style_language_combo = 0x10210103; // sorted drop-down list
inline constexpr uint32_t style_checkbox = 0x10010003;
inline constexpr uint32_t style_multiline_checkbox = 0x10012403;
inline constexpr uint32_t style_readonly_edit = 0x10800880;
inline constexpr uint32_t style_push_button = 0x10030000;
inline constexpr uint32_t style_list_view = 0x10914011;

}  // namespace setup
